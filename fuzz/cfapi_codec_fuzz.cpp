// The Cloud Files codecs. UTF-8 text either holds a zero byte (refused) or converts to UTF-16
// and back, and the round trip is stable (invalid UTF-8 becomes U+FFFD once); arbitrary UTF-16
// converts to UTF-8 and back stably; FILETIME values inside the time point's range survive the
// round trip exactly and the others clamp to an end that converts stably; a placeholder information
// buffer of any size decodes without reading past it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "x/windowsx/cfapi/codec.h"

namespace {

void CheckUtf8(std::string_view text) {
  auto wide = cfapi::ToUtf16(text);
  const bool hasZero = text.find('\0') != std::string_view::npos;
  fuzz::Check(wide.has_value() != hasZero, "only a zero byte is refused");
  if (!wide) return;
  const std::string once = cfapi::FromUtf16(*wide);
  auto again = cfapi::ToUtf16(once);
  fuzz::Check(again.has_value(), "converted text converts again", once);
  fuzz::Check(cfapi::FromUtf16(*again) == once, "UTF-8 round trip is stable", once);
  fuzz::Check(cfapi::Utf16SizeWithTerminator(*wide) == (wide->size() + 1) * 2,
              "size counts the terminator");
}

void CheckUtf16(const std::uint8_t* data, std::size_t size) {
  std::u16string wide(size / 2, u'\0');
  std::memcpy(wide.data(), data, wide.size() * 2);
  const std::string narrow = cfapi::FromUtf16(std::u16string_view(wide));
  // Up to the first zero unit both forms agree; the zero-terminated reader stops there.
  const std::u16string upToZero(wide.c_str());
  fuzz::Check(cfapi::FromUtf16(upToZero.c_str()) == cfapi::FromUtf16(std::u16string_view(upToZero)),
              "terminated and sized readers agree");
  if (narrow.find('\0') != std::string::npos) return;
  auto back = cfapi::ToUtf16(narrow);
  fuzz::Check(back.has_value(), "UTF-8 made from UTF-16 converts back", narrow);
  fuzz::Check(cfapi::FromUtf16(*back) == narrow, "UTF-16 round trip is stable", narrow);
}

void CheckFiletime(std::int64_t ft) {
  const cfapi::TimePoint t = cfapi::FromFiletime(ft);
  const std::int64_t back = cfapi::ToFiletime(t);
  const bool clamped = t == cfapi::TimePoint::min() || t == cfapi::TimePoint::max();
  if (!clamped) fuzz::Check(back == ft, "FILETIME round trip is exact");
  // A clamped end converts to the nearest FILETIME, which then stays what it is.
  fuzz::Check(cfapi::ToFiletime(cfapi::FromFiletime(back)) == back,
              "FILETIME round trip is stable");
  const auto drift = t - cfapi::FromFiletime(back);
  fuzz::Check(drift > -std::chrono::nanoseconds(100) && drift < std::chrono::nanoseconds(100),
              "a time moves by less than one FILETIME tick");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  CheckUtf16(data, size);
  if (size >= 8) {
    std::int64_t ft = 0;
    std::memcpy(&ft, data, 8);
    CheckFiletime(ft);
  }
  // An exact-size copy, so that any read past the buffer is seen by the address checker.
  std::vector<std::uint8_t> exact(data, data + size);
  const auto info = cfapi::DecodeStandardInfo(exact.data(), exact.size());
  fuzz::Check(info.FileIdentity.size() <= size, "the identity lies in the buffer");
  return 0;
}
