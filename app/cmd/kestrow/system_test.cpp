/*
 * Exercises the platform calls against real files in a temporary folder: names outside any code
 * page, exclusive creation, folders deeper than MAX_PATH and appending. It also checks the bounds
 * of ProcessAlive and UtcTime on fixed moments. An Error converts to true on failure, so
 * ASSERT_FALSE marks a call that must succeed.
 */
#include "app/cmd/kestrow/system.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tools/testkit/testkit.h"

namespace kestrow {
namespace {

namespace fs = std::filesystem;

// A name outside every ANSI code page: it survives only where every call is a wide one.
const std::string kName = "Bericht \xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80.txt";

TEST(SystemTest, NamesOutsideTheCodePageSurviveThePathConversions) {
  testkit::TempDir dir("kestrowsys");
  // The path goes through FsPath and Utf8 twice, so a lossy conversion would change the name that
  // the directory listing sees.
  const std::string file = Utf8(FsPath(Utf8(dir.Path())) / FsPath(kName));
  ASSERT_FALSE(CreateExclusive(file));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.Path()))
    names.push_back(Utf8(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{kName});
  EXPECT_TRUE(Readable(file));
  EXPECT_FALSE(ReadThrough(file));
}

TEST(SystemTest, ExclusiveCreationRefusesAnExistingFile) {
  testkit::TempDir dir("kestrowsys");
  const std::string file = Utf8(dir.Path() / "probe");
  ASSERT_FALSE(CreateExclusive(file));
  EXPECT_TRUE(fs::is_regular_file(dir.Path() / "probe"));
  EXPECT_TRUE(CreateExclusive(file)) << "a second creation must fail";
  // Creation does not make missing parent folders, and reading an absent file is an error.
  EXPECT_TRUE(CreateExclusive(Utf8(dir.Path() / "missing" / "probe")));
  EXPECT_FALSE(Readable(Utf8(dir.Path() / "absent")));
  EXPECT_TRUE(ReadThrough(Utf8(dir.Path() / "absent")));
}

// The profile or the folder given may lie deeper than Windows' MAX_PATH (260 units).
TEST(SystemTest, FileCallsWorkPastMaxPath) {
  testkit::TempDir dir("kestrowsys");
  auto deep = testkit::MakeFolderOfLength(dir.Path(), 380);
  ASSERT_TRUE(deep) << deep.error().Message();
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  const std::string probe = *deep + sep + kName;
  ASSERT_FALSE(CreateExclusive(probe));
  EXPECT_TRUE(CreateExclusive(probe)) << "a second creation must fail";
  EXPECT_TRUE(Readable(probe));
  EXPECT_FALSE(ReadThrough(probe));
  const std::string log = *deep + sep + "kestrow.log";
  // Each line opens the log anew, so the expected "first\nsecond\n" holds only because opening
  // appends rather than truncates.
  for (const char* line : {"first\n", "second\n"}) {
    auto f = OpenAppend(log);
    ASSERT_TRUE(f) << f.error().Message();
    std::fputs(line, *f);
    std::fclose(*f);
  }
  auto text = testkit::ReadWholeFile(log);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "first\nsecond\n");
}

TEST(SystemTest, OnlyARunningProcessCountsAsAlive) {
  EXPECT_TRUE(ProcessAlive(CurrentProcessId()));
  struct Case {
    const char* name;
    std::int64_t pid;
  };
  // 0x7FFFFFFC fits in 32 bits and so reaches the system probe, while 1<<40 is refused by the
  // range check alone.
  for (const Case& c : {Case{"None", 0}, Case{"Negative", -1}, Case{"BeyondAnyIssued", 0x7FFFFFFC},
                        Case{"Wider than 32 bits", std::int64_t{1} << 40}}) {
    EXPECT_FALSE(ProcessAlive(c.pid)) << c.name;
  }
}

TEST(SystemTest, UtcTimeOfKnownMoments) {
  struct Case {
    std::time_t t;
    int year, month, day, hour, minute, second;
  };
  // 3723 seconds is 1 h 2 min 3 s, which gives the expected 01:02:03 on the leap day.
  const Case cases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {951782400 + 3723, 2000, 2, 29, 1, 2, 3},  // a leap day
      {4102444799, 2099, 12, 31, 23, 59, 59},
  };
  for (const Case& c : cases) {
    const std::tm tm = UtcTime(c.t);
    // std::tm counts years from 1900 and months from zero, hence the offsets.
    EXPECT_EQ(tm.tm_year + 1900, c.year) << c.t;
    EXPECT_EQ(tm.tm_mon + 1, c.month) << c.t;
    EXPECT_EQ(tm.tm_mday, c.day) << c.t;
    EXPECT_EQ(tm.tm_hour, c.hour) << c.t;
    EXPECT_EQ(tm.tm_min, c.minute) << c.t;
    EXPECT_EQ(tm.tm_sec, c.second) << c.t;
  }
}

}  // namespace
}  // namespace kestrow
