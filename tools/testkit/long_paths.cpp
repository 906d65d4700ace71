// Paths and names near Windows' length limits, for the tests of the wide file calls.
#include <array>
#include <fstream>
#include <system_error>

#include "tools/testkit/testkit.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;

// Two bytes, three bytes and four bytes of UTF-8; the last is two UTF-16 units.
constexpr std::array<std::string_view, 8> kLetters = {
    "\xC3\xA4",     "\xC3\x9F",     "\xD0\xB6", "\xE2\x82\xAC",
    "\xE6\x97\xA5", "\xE6\x9C\xAC", "\xCE\xA9", "\xF0\x9F\x98\x80"};
constexpr std::size_t kMaxFolderName = 40;

std::string utf8(const fs::path& p) {
  const auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Letters of exactly units UTF-16 units, starting at letter number *next of kLetters.
std::string letters(std::size_t units, std::size_t& next) {
  std::string out;
  while (units > 0) {
    std::string_view letter = kLetters[next++ % kLetters.size()];
    if (WindowsLength(letter) > units) letter = kLetters[0];
    out += letter;
    units -= WindowsLength(letter);
  }
  return out;
}

}  // namespace

std::size_t WindowsLength(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte forms lie outside the BMP: a surrogate pair
  }
  return units;
}

errorx::Result<std::string> MakeFolderOfLength(const fs::path& parent, std::size_t length) {
  std::string path = utf8(parent);
  std::size_t units = WindowsLength(path);
  if (units + 2 > length) {
    return errorx::Fail(errorx::New(path + " is already " + std::to_string(units) +
                                    " units long, no room for a folder within " +
                                    std::to_string(length)));
  }
  std::size_t next = 0;
  while (units < length) {
    const std::size_t room = length - units - 1;  // after the separator
    // Never leave a single unit: the next folder needs a separator and a letter.
    std::size_t want = room;
    if (want > kMaxFolderName)
      want = room - kMaxFolderName == 1 ? kMaxFolderName - 1 : kMaxFolderName;
    path += static_cast<char>(fs::path::preferred_separator);
    path += letters(want, next);
    if (auto err = CreateFolder(path)) return errorx::Fail(err);
    units += 1 + want;
  }
  return path;
}

std::string LongName(std::size_t units, std::string_view suffix) {
  std::size_t next = 0;
  return letters(units - WindowsLength(suffix), next) + std::string(suffix);
}

std::string NoLongNamesReason(const fs::path& dir) {
  const std::string name = LongName(255, ".probe");
  const std::u8string u8name(name.begin(), name.end());
  std::error_code ec;
  { std::ofstream(dir / fs::path(u8name)) << "x"; }
  bool kept = false;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().u8string() == u8name) kept = true;
  }
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() == ".probe") fs::remove(it->path(), ec);
  }
  if (kept) return "";
  return "this system does not keep a name of 255 UTF-16 units outside ASCII (Wine stores "
         "names as UTF-8 on Linux file systems, which hold 255 bytes of a name, and cuts "
         "longer ones short)";
}

}  // namespace testkit
