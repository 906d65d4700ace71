/*
 * Writes each digest byte as two lower-case hex characters, high nibble first, so 0x3c gives "3c".
 */
#include "app/internal/api/md5.h"

namespace api {

std::string HexOf(std::span<const unsigned char> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace api
