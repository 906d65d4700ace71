#include "tools/devserver/tls.h"

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include "tools/testkit/testkit.h"

namespace devserver {
namespace {

// The byte widths of the two numbers of the certificate's ECDSA signature.
std::pair<int, int> SignatureWidths(const std::filesystem::path& pem) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(pem.c_str(), "rb"), &std::fclose);
  if (!f) return {0, 0};
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_X509(f.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return {0, 0};
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(&sig, &alg, cert.get());
  const unsigned char* p = sig->data;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> ecdsa(
      d2i_ECDSA_SIG(nullptr, &p, sig->length), &ECDSA_SIG_free);
  if (!ecdsa) return {0, 0};
  return {BN_num_bytes(ECDSA_SIG_get0_r(ecdsa.get())), BN_num_bytes(ECDSA_SIG_get0_s(ecdsa.get()))};
}

// One signature in about 128 has a number with a leading zero byte, which a client under Wine
// cannot verify; among 400 certificates such a one comes up almost surely (95%).
TEST(TlsTest, EveryCertificateCarriesAFullWidthSignature) {
  testkit::TempDir dir("tls");
  for (int i = 0; i < 400; ++i) {
    auto files = EnsureSelfSignedCertificate(dir.Path() / std::to_string(i));
    ASSERT_TRUE(files) << files.error().Message();
    const auto [r, s] = SignatureWidths(files->cert);
    ASSERT_EQ(r, 32) << "certificate " << i;
    ASSERT_EQ(s, 32) << "certificate " << i;
  }
}

}  // namespace
}  // namespace devserver
