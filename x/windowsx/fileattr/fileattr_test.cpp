#include "x/windowsx/fileattr/fileattr.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>

#include "tools/testkit/testkit.h"

namespace fileattr {
namespace {

namespace fs = std::filesystem;

// Windows gives every new file the archive bit, and Wine also keeps it through a later set
// that leaves it out. Where a case does not set it, compare without it.
std::uint32_t Comparable(std::uint32_t v, std::uint32_t set) {
#ifdef _WIN32
  if (!(set & kArchive)) {
    v &= ~kArchive;
    if (v == 0) v = kNormal;
  }
#else
  (void)set;
#endif
  return v;
}

class FileAttrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = (dir_ / "f.bin").string();
    std::ofstream(file_) << "x";
    // Some file systems keep no user attributes; nothing can be checked there.
    if (auto r = Set(file_, kNormal); !r) GTEST_SKIP() << r.error().Message();
  }
  testkit::TempDir tmp_{"fileattr_test"};
  const fs::path dir_ = tmp_.Path();
  std::string file_;
};

TEST_F(FileAttrTest, ReadsBackWhatWasSet) {
  struct Case {
    const char* name;
    std::uint32_t set;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"HiddenSystem", kHidden | kSystem, 6},
      {"ReadOnlyArchive", kReadOnly | kArchive, kReadOnly | kArchive},
      {"NoneReadsAsNormal", 0, kNormal},
      {"DirectoryBitIsNotStored", kDirectory | kHidden, kHidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Set(file_, c.set).has_value());
    auto got = Get(file_);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(Comparable(*got, c.set), c.want);
  }
}

TEST_F(FileAttrTest, UntouchedFileIsNormalAndDirectoryKeepsItsBit) {
  const std::string other = (dir_ / "other").string();
  std::ofstream(other) << "y";
  EXPECT_EQ(Comparable(Get(other).value(), 0), kNormal);

  const std::string sub = (dir_ / "sub").string();
  fs::create_directory(sub);
  EXPECT_EQ(Comparable(Get(sub).value(), 0), kDirectory);
  ASSERT_TRUE(Set(sub, kHidden | kSystem).has_value());
  EXPECT_EQ(Comparable(Get(sub).value(), 0), kDirectory | kHidden | kSystem);
}

TEST_F(FileAttrTest, MissingFileIsAnErrorNamingIt) {
  const std::string missing = (dir_ / "missing").string();
  auto set = Set(missing, kHidden);
  ASSERT_FALSE(set.has_value());
  EXPECT_NE(set.error().Message().find(missing), std::string::npos);
  EXPECT_FALSE(Get(missing).has_value());
}

// A profile or sync folder may lie deeper than Windows' MAX_PATH, with names outside ASCII.
TEST_F(FileAttrTest, WorksOnAFileInAFolderPastMaxPath) {
  auto deep = testkit::MakeFolderOfLength(dir_, 400);
  ASSERT_TRUE(deep) << deep.error().Message();
  const std::string file =
      *deep + static_cast<char>(fs::path::preferred_separator) + testkit::LongName(30, ".json");
  ASSERT_FALSE(testkit::WriteWholeFile(file, "x"));
  ASSERT_TRUE(Set(file, kHidden | kSystem).has_value());
  auto got = Get(file);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Comparable(*got, kHidden | kSystem), kHidden | kSystem);
  ASSERT_TRUE(Set(file, kNormal).has_value());
  EXPECT_EQ(Comparable(Get(file).value_or(0), kNormal), kNormal);
}

#ifndef _WIN32
// A folder dressed again with the attributes it has must not wake its watchers: each wake-up
// makes the session list the folder and dress it again.
TEST_F(FileAttrTest, SettingUnchangedBitsIsNotReportedToWatchers) {
  const std::string sub = (dir_ / "dressed").string();
  fs::create_directory(sub);
  ASSERT_TRUE(Set(sub, kReadOnly | kSystem).has_value());
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(inotify_add_watch(fd, sub.c_str(), IN_ATTRIB), 0);
  alignas(inotify_event) char buf[4096];
  ASSERT_TRUE(Set(sub, kReadOnly | kSystem).has_value());
  EXPECT_LT(read(fd, buf, sizeof buf), 0) << "unchanged bits were reported";
  ASSERT_TRUE(Set(sub, kHidden).has_value());
  EXPECT_GT(read(fd, buf, sizeof buf), 0) << "a real change must still be reported";
  EXPECT_EQ(Get(sub).value(), kDirectory | kHidden);
  close(fd);
}
#endif

}  // namespace
}  // namespace fileattr
