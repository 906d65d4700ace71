/*
 * Table tests for classify, which sorts a folder's entries against its recorded child names into
 * new, vanished and existing, and for nameIsUsable.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/internal/controller/user/discover/internal.h"

namespace discover {
namespace {

std::vector<std::string> names(const std::vector<const entryInfo*>& v) {
  std::vector<std::string> out;
  for (const entryInfo* e : v) out.push_back(e->name);
  return out;
}

TEST(Classify, EntriesAgainstRecordedChildren) {
  const struct {
    const char* name;
    std::vector<std::string> onDisk;  // in walk order
    std::vector<std::string> recorded;
    std::vector<std::string> wantNew, wantVanished, wantExisting;
  } cases[] = {
      {"AllKnown", {"b", "a"}, {"a", "b"}, {}, {}, {"b", "a"}},
      {"NewKeepDiskOrder", {"z", "m", "a"}, {"m"}, {"z", "a"}, {}, {"m"}},
      {"VanishedInMapOrder", {}, {"b", "a"}, {}, {"a", "b"}, {}},
      {"CaseOnlyRename", {"Report.txt"}, {"report.txt"}, {"Report.txt"}, {"report.txt"}, {}},
      {"NonAsciiBytesCompareExactly", {"e\xCC\x81"}, {"\xC3\xA9"}, {"e\xCC\x81"}, {"\xC3\xA9"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<entryInfo> entries;
    for (const auto& n : c.onDisk) entries.push_back({.name = n, .info = {}});
    // Only the recorded names matter here, so each maps to 0; std::less<> lets the map be searched
    // without building a std::string key.
    std::map<std::string, int, std::less<>> recorded;
    for (const auto& n : c.recorded) recorded.emplace(n, 0);
    const classified got = classify(entries, recorded);
    // New and existing entries keep walk order, while vanished ones come out in the map's sorted
    // order. Names match byte for byte, so a case-only rename counts as one new and one vanished
    // entry.
    EXPECT_EQ(names(got.newEntries), c.wantNew) << c.name;
    EXPECT_EQ(got.vanished, c.wantVanished) << c.name;
    EXPECT_EQ(names(got.existing), c.wantExisting) << c.name;
  }
}

TEST(NameIsUsable, RefusesWhatTheClientCannotCarry) {
  const struct {
    const char* name;
    std::string value;
    bool want;
  } cases[] = {
      {"Plain", "report.txt", true},
      {"Accented", "caf\xC3\xA9.txt", true},
      {"Emoji", "\xF0\x9F\x93\x81", true},
      {"StrayByte", "bad\xFF", false},
      {"TruncatedSequence", "bad\xC3", false},
      {"EncodedSurrogate", "\xED\xA0\x80", false},
      {"Overlong", "\xC0\xAF", false},
#ifndef _WIN32
      {"Backslash", "a\\b", false},
#endif
  };
  // Each kind of invalid UTF-8 listed is refused, and a backslash is refused only where _WIN32 is
  // undefined.
  for (const auto& c : cases) EXPECT_EQ(nameIsUsable(c.value), c.want) << c.name;
}

}  // namespace
}  // namespace discover
