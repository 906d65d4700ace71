/*
 * Tests Md5 in three ways. It checks known digests of fixed inputs. It checks that calling Hex
 * partway through a stream does not end the digest, and that any split of the input gives the
 * digest of the whole. It checks that Reset starts over.
 */
#include "app/internal/api/md5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace api {
namespace {

// Views the characters as bytes without copying. A view made from a literal leaves out the
// terminating zero, so Bytes("abc") has 3 bytes.
std::span<const std::byte> Bytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

// The test suite of RFC 1321.
struct Vector {
  const char* input;
  const char* digest;
};
const std::vector<Vector> kRfc1321 = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5Test, KnownDigests) {
  for (const auto& v : kRfc1321) {
    SCOPED_TRACE(v.input);
    Md5 md5;
    md5.Update(Bytes(v.input));
    auto hex = md5.Hex();
    ASSERT_TRUE(hex) << hex.error().Message();
    EXPECT_EQ(*hex, v.digest);
  }
}

// Hex in the middle does not end the digest, and pieces of any size give the digest of the
// whole.
TEST(Md5Test, RunningDigestGoesOnAfterEachLook) {
  const std::string million(1'000'000, 'a');
  Md5 md5;
  std::size_t at = 0;
  // Piece sizes grow as 1, 4, 13, 40, 121 and so on, so the input is split unevenly.
  for (std::size_t piece = 1; at < million.size(); piece = piece * 3 + 1) {
    // The last piece is clipped to what remains of the million bytes.
    const std::size_t n = std::min(piece, million.size() - at);
    md5.Update(Bytes(std::string_view(million).substr(at, n)));
    at += n;
    // This is true only after the first piece of one byte, so Hex is tested partway through the
    // stream.
    if (at == 1) {
      EXPECT_EQ(*md5.Hex(), "0cc175b9c0f1b6a831c399e269772661");  // "a" so far
    }
  }
  EXPECT_EQ(*md5.Hex(), "7707d6ae4e027c70eea2a935c2296f21");
  EXPECT_EQ(*md5.Hex(), "7707d6ae4e027c70eea2a935c2296f21") << "a second look changes nothing";
}

TEST(Md5Test, ResetStartsOver) {
  Md5 md5;
  md5.Update(Bytes("something else"));
  md5.Reset();
  // After Reset, the earlier bytes are gone and the digest is that of no bytes.
  EXPECT_EQ(*md5.Hex(), "d41d8cd98f00b204e9800998ecf8427e");
  md5.Update(Bytes("abc"));
  EXPECT_EQ(*md5.Hex(), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace api
