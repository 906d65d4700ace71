#include "x/utf16x/utf16x.h"

#include <cstdint>

static_assert(sizeof(wchar_t) == 2, "utf16x is for platforms whose wchar_t is a UTF-16 unit");

namespace utf16x {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// One decoded step of UTF-8 input: the code point (a lone surrogate when its three-byte form
// was read and surrogates are allowed) and the bytes it took. An ill-formed part yields
// kReplacement with the length of the maximal part that could have begun a valid sequence.
struct Step {
  char32_t cp;
  std::size_t len;
  bool ok;
};

Step Decode(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t cp = 0;
  // The allowed range of the second byte, which rules out overlong forms and values above
  // U+10FFFF. Surrogates (ED A0..BF) are let through here and flagged below.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + len >= s.size()) return {kReplacement, len, false};
    const unsigned char b = at(i + len);
    const bool inRange = k == 0 ? (b >= lo && b <= hi) : IsContinuation(b);
    if (!inRange) return {kReplacement, len, false};
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {cp, len, !(cp >= 0xD800 && cp <= 0xDFFF)};
}

}  // namespace

std::wstring Widen(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const Step step = Decode(utf8, i);
    i += step.len;
    if (step.cp >= 0x10000) {
      const char32_t v = step.cp - 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (v & 0x3FF)));
    } else {
      // A lone surrogate that Narrow wrote comes back as itself.
      out.push_back(static_cast<wchar_t>(step.cp));
    }
  }
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = static_cast<std::uint16_t>(utf16[i]);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < utf16.size()) {
      const char32_t next = static_cast<std::uint16_t>(utf16[i + 1]);
      if (next >= 0xDC00 && next < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      }
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string Narrow(const wchar_t* utf16) {
  return utf16 == nullptr ? std::string() : Narrow(std::wstring_view(utf16));
}

bool Valid(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    const Step step = Decode(utf8, i);
    if (!step.ok) return false;
    i += step.len;
  }
  return true;
}

}  // namespace utf16x
