/*
 * Builds a version-4 UUID from 16 random bytes: it sets the version and variant bits, then writes
 * each byte as two lower-case hex digits, with a dash before bytes 4, 6, 8 and 10.
 */
#include "x/uuidx/uuidx.h"

#include <array>

namespace uuidx {

errorx::Result<std::string> NewV4() {
  std::array<std::byte, 16> b{};
  ERRORX_TRY(RandomBytes(b));
  b[6] = (b[6] & std::byte{0x0f}) | std::byte{0x40};  // version 4
  b[8] = (b[8] & std::byte{0x3f}) | std::byte{0x80};  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    const auto v = std::to_integer<unsigned>(b[i]);
    text.push_back(kHex[v >> 4]);
    text.push_back(kHex[v & 0xf]);
  }
  return text;
}

}  // namespace uuidx
