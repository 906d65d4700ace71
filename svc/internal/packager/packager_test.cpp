/*
 * Tests that Keys accepts a signature only from a loaded key over unchanged data, tries keys in
 * order, and reports skipped PEM blocks. Signers come from packagertest. Keys are loaded from
 * Release's certificate, and the tests expect Stranger's signatures not to match it.
 */
#include "svc/internal/packager/packager.h"

#include <gtest/gtest.h>

#include <string>

#include "svc/internal/packager/packagertest/packagertest.h"

using namespace std::string_literals;

namespace {

std::span<const std::byte> Bytes(const std::string& s) {
  // A view into s's own bytes, with no copy: s must outlive every use of the span.
  return std::as_bytes(std::span(s.data(), s.size()));
}

const packagertest::Signer& Release() {
  // Separate function-local statics: each Signer is built once and shared by all tests.
  static const packagertest::Signer signer;
  return signer;
}

const packagertest::Signer& Stranger() {
  static const packagertest::Signer signer;
  return signer;
}

TEST(VerifyTest, AcceptsOnlyAnUntamperedInstallerSignedByATrustedKey) {
  // The s suffix keeps the embedded zero byte, where a plain char literal would end; the long tail
  // makes the data large.
  const std::string installer = "MZ installer bytes\0with a zero"s + std::string(100000, 'x');
  const std::string good = Release().Sign(installer);
  std::string flippedSig = good;
  // XOR with 1 flips the lowest bit of byte 10.
  flippedSig[10] = static_cast<char>(flippedSig[10] ^ 1);
  std::string flippedData = installer;
  flippedData.back() = 'y';

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    bool accepted;
  };
  const Case cases[] = {
      {"GoodSignature", installer, good, true},
      {"ChangedLastByteOfInstaller", flippedData, good, false},
      {"ChangedSignatureBit", installer, flippedSig, false},
      {"SignedByUntrustedKey", installer, Stranger().Sign(installer), false},
      {"EmptySignature", installer, "", false},
      {"TruncatedSignature", installer, good.substr(0, good.size() - 1), false},
      {"GarbageOfTheRightLength", installer, std::string(good.size(), '\x01'), false},
  };
  const auto keys = packager::Keys::Load(Release().CertificatePem());
  ASSERT_EQ(keys.Count(), 1U);
  for (const auto& c : cases) {
    auto err = keys.Verify(Bytes(c.data), Bytes(c.signature));
    if (c.accepted) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_TRUE(errorx::Is(err, packager::ErrInvalidSignature)) << c.name;
      // The exact text requires the plain sentinel message for every rejected case.
      EXPECT_EQ(err.Message(), "invalid signature") << c.name;
    }
  }
}

TEST(VerifyTest, TriesEveryTrustedKeyInOrder) {
  const auto keys =
      packager::Keys::Load(Stranger().CertificatePem() + "\n" + Release().CertificatePem());
  ASSERT_EQ(keys.Count(), 2U);
  const std::string data = "setup";
  EXPECT_FALSE(keys.Verify(Bytes(data), Bytes(Release().Sign(data))));
  EXPECT_FALSE(keys.Verify(Bytes(data), Bytes(Stranger().Sign(data))));
}

TEST(VerifyTest, NoTrustedKeyVerifiesNothing) {
  const std::string data = "setup";
  auto err = packager::Keys().Verify(Bytes(data), Bytes(Release().Sign(data)));
  EXPECT_TRUE(errorx::Is(err, packager::ErrInvalidSignature));
}

TEST(LoadTest, SkipsBlocksThatAreNotRsaCertificatesAndSaysWhy) {
  const std::string pem = packagertest::EcCertificatePem() +
                          "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                          Release().CertificatePem();
  // Capture works because Load flushes standard output before returning.
  testing::internal::CaptureStdout();
  const auto keys = packager::Keys::Load(pem);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(keys.Count(), 1U);
  EXPECT_NE(out.find("error cert is not rsa public key\n"), std::string::npos) << out;
  EXPECT_NE(out.find("error decoding key "), std::string::npos) << out;
  const std::string data = "setup";
  EXPECT_FALSE(keys.Verify(Bytes(data), Bytes(Release().Sign(data))));
}

}  // namespace
