/*
 * Turns the build-time version text into three integers: Parse cuts the text at the first "-",
 * drops its first character and reads three dot-separated decimal pieces. Init stores the result
 * in a file-level Numbers that Get returns; before Init runs, Get reports zeros.
 */
#include "common/version/version.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace version {

namespace {
Numbers gNumbers;

errorx::Result<int> ParsePiece(std::string_view piece) {
  int value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // An empty piece, a value too large for int, or trailing bytes such as "6x" all fail.
  if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) {
    return errorx::Fail(errorx::New("strconv.Atoi: parsing \"" + std::string(piece) +
                                    "\": invalid syntax"));
  }
  return value;
}
}  // namespace

std::string_view Text() { return OSKEL_VERSION; }

errorx::Result<Numbers> Parse(std::string_view text) {
  // For "v3.0.1-beta" the core becomes "3.0.1" after the next line; a missing third piece, as in
  // "v2.15", reaches ParsePiece as empty and fails.
  std::string_view core = text.substr(0, text.find('-'));
  if (!core.empty()) core.remove_prefix(1);  // the leading "v"
  int parsed[3] = {0, 0, 0};
  for (int& number : parsed) {
    const auto dot = core.find('.');
    auto value = ParsePiece(core.substr(0, dot));
    if (!value) return errorx::Fail(errorx::Wrap("error parsing version number, %w", value.error()));
    number = *value;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return Numbers{parsed[0], parsed[1], parsed[2]};
}

void Init() {
  auto numbers = Parse(Text());
  if (!numbers) {
    std::fprintf(stderr, "%s\n", numbers.error().Message().c_str());
    std::exit(1);
  }
  gNumbers = *numbers;
}

const Numbers& Get() { return gNumbers; }

}  // namespace version
