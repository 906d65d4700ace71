/*
 * Splits PEM text into typed blocks line by line. Decode looks for BEGIN lines and collects body
 * lines up to the matching END line, skipping leading header lines. It then decodes the body with
 * DecodeBase64. A block whose END is missing or whose base64 is bad is still returned, only marked
 * invalid.
 */
#include "svc/internal/packager/pem.h"

#include <array>

namespace packager::pem {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Maps a character of the standard base64 alphabet to its 6-bit value, and anything else, '='
// included, to -1.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes standard base64, ignoring white space; false on any other stray character or a
// malformed end.
bool DecodeBase64(std::string_view text, std::vector<std::byte>& out) {
  std::uint32_t acc = 0;
  int bits = 0;
  int padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    int v = Base64Value(c);
    // A data character after any '=' means padding appeared in mid-body, so the text is rejected.
    if (v < 0 || padding > 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // A byte is emitted once 8 bits are pending. For "aGk=", a=26 and G=6 give (26<<6|6)>>4 = 104
    // 'h', leaving 4 bits; k=36 then gives 105 'i', leaving 2 zero bits. Only acc's low bits are
    // ever read, so its high bits may wrap.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::byte>((acc >> bits) & 0xFF));
    }
  }
  // Left-over bits must be the zero fill of a properly padded last group.
  return padding <= 2 && bits < 6 && (acc & ((1U << bits) - 1)) == 0;
}

std::string_view NextLine(std::string_view text, std::size_t& pos) {
  std::size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(pos, end - pos);
  // pos moves past the newline, or stays at the end when the last line has none, which ends the
  // callers' loops.
  pos = end < text.size() ? end + 1 : end;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::vector<Block> Decode(std::string_view text) {
  std::vector<Block> blocks;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::string_view line = NextLine(text, pos);
    if (!line.starts_with(kBegin) || !line.ends_with(kDashes) ||
        line.size() < kBegin.size() + kDashes.size()) {
      continue;
    }
    Block block;
    block.type =
        std::string(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
    const std::string endLine = std::string(kEnd) + block.type + std::string(kDashes);
    std::string body;
    bool ended = false;
    bool inHeaders = true;
    while (pos < text.size()) {
      std::string_view l = NextLine(text, pos);
      if (l == endLine) {
        ended = true;
        break;
      }
      // Header lines are recognised only before the first body line, and a blank line also ends
      // them.
      if (inHeaders && l.find(':') != std::string_view::npos) continue;
      inHeaders = false;
      body.append(l);
    }
    // A block whose END line never appears consumes the rest of the text and is marked invalid.
    block.valid = ended && DecodeBase64(body, block.body);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

}  // namespace packager::pem
