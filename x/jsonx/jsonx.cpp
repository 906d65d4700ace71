#include "x/jsonx/jsonx.h"

namespace jsonx {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
}

// Appends one ASCII byte, escaped as JSON requires.
void AppendASCII(std::string& out, unsigned char c, Escape escape) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '<':
    case '>':
    case '&':
      if (escape == Escape::kHTMLSafe) {
        AppendUnicodeEscape(out, c);
        return;
      }
      break;
    default:
      if (c < 0x20) {
        AppendUnicodeEscape(out, c);
        return;
      }
  }
  out += static_cast<char>(c);
}

}  // namespace

std::size_t UTF8SequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t n = 0;
  // lo and hi bound only the second byte; the later continuation bytes must lie between 0x80 and
  // 0xbf.
  unsigned lo = 0x80;
  unsigned hi = 0xbf;
  if (c < 0x80) {
    return 1;
  } else if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;  // no overlong forms
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
  }
  return n;
}

void AppendQuoted(std::string& out, std::string_view s, Escape escape) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      AppendASCII(out, c, escape);
      ++i;
      continue;
    }
    // A rejected sequence consumes one byte, so a truncated "\xe2\x82" gives two replacements.
    const std::size_t n = UTF8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Matches E2 80 A8 and E2 80 A9. The low bit of the last byte picks U+2028 or U+2029, which
    // the minimal mode copies unchanged.
    const bool separator = n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8;
    if (separator && escape == Escape::kHTMLSafe) {
      AppendUnicodeEscape(out, 0x2028u + (static_cast<unsigned char>(s[i + 2]) & 1u));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

}  // namespace jsonx
