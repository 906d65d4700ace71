#include "x/dirx/dirx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/testkit/testkit.h"

namespace dirx {
namespace {

namespace fs = std::filesystem;

class DirxTest : public ::testing::Test {
 protected:
  std::string p(const std::string& rel) const { return tmp_.Join(rel); }
  void write(const std::string& rel, const std::string& data) {
    std::ofstream(root_ / rel, std::ios::binary) << data;
  }
  testkit::TempDir tmp_{"dirx"};
  const fs::path& root_ = tmp_.Path();
};

TEST_F(DirxTest, ListsNamesSortedByBytesAndStatsEachEntry) {
  fs::create_directory(root_ / "b-dir");
  write("a.txt", "12345");
  write("C.txt", "");
  // A non-ASCII name (UTF-8 on every platform), which sorts after the ASCII ones.
  std::ofstream(root_ / fs::path(u8"\u00e9t\u00e9.txt"), std::ios::binary) << "x";
  // Times are compared through the file system's own clock only: a.txt three hours before
  // C.txt. Whole seconds, since the Windows runtime sets times to the second.
  const auto base = std::chrono::floor<std::chrono::seconds>(fs::last_write_time(root_ / "C.txt"));
  fs::last_write_time(root_ / "C.txt", base);
  fs::last_write_time(root_ / "a.txt", base - std::chrono::hours(3));

  auto d = Dir::Open(root_.string());
  ASSERT_TRUE(d) << d.error().Message();
  auto names = d->Names();
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"C.txt", "a.txt", "b-dir", "\xC3\xA9t\xC3\xA9.txt"}));

  auto file = d->StatChild("a.txt");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_FALSE(file->Dir);
  EXPECT_EQ(file->Size, 5u);
  auto other = d->StatChild("C.txt");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Size, 0u);
  EXPECT_LT(std::chrono::abs(other->ModTime - file->ModTime - std::chrono::hours(3)),
            std::chrono::microseconds(1));
  const auto now = std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(now - other->ModTime), std::chrono::minutes(5));

  auto dir = d->StatChild("b-dir");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->Dir);
  EXPECT_EQ(dir->Size, 0u);

  auto same = Stat(p("a.txt"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->ModTime, file->ModTime);
}

TEST_F(DirxTest, MissingItemsAreErrNotExist) {
  write("file", "x");
  auto d = Dir::Open(root_.string());
  ASSERT_TRUE(d);
  const struct {
    const char* name;
    errorx::Error err;
  } cases[] = {
      {"StatMissing", Stat(p("nope")).error()},
      {"StatBelowMissingFolder", Stat(p("nope/x")).error()},
      {"StatChildMissing", d->StatChild("nope").error()},
      {"OpenMissing", Dir::Open(p("nope")).error()},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(errorx::Is(c.err, ErrNotExist)) << c.name << ": " << c.err.Message();
  }
  auto notDir = Dir::Open(p("file"));
  ASSERT_FALSE(notDir);
  EXPECT_FALSE(errorx::Is(notDir.error(), ErrNotExist)) << notDir.error().Message();
}

TEST_F(DirxTest, FolderRemovedAfterOpenListsNothingOrNotExist) {
  fs::create_directory(root_ / "gone");
  write("gone/x", "1");
  auto d = Dir::Open(p("gone"));
  ASSERT_TRUE(d);
  fs::remove_all(root_ / "gone");
  auto names = d->Names();
  if (names) {
    EXPECT_TRUE(names->empty());
  } else {
    EXPECT_TRUE(errorx::Is(names.error(), ErrNotExist)) << names.error().Message();
  }
}

TEST_F(DirxTest, RenameNoReplaceMovesFilesAndFoldersButNeverOverwrites) {
  write("a.txt", "a");
  write("b.txt", "b");
  fs::create_directory(root_ / "dir");
  write("dir/inner", "i");
  fs::create_directory(root_ / "other");

  // A folder moves with its content.
  ASSERT_FALSE(RenameNoReplace(p("dir"), p("other/moved")));
  EXPECT_TRUE(fs::exists(root_ / "other/moved/inner"));
  EXPECT_FALSE(fs::exists(root_ / "dir"));

  // A taken target is refused and both items stay as they were.
  const struct {
    const char* name;
    std::string from;
    std::string to;
  } taken[] = {
      {"FileOntoFile", p("a.txt"), p("b.txt")},
      {"FileOntoFolder", p("a.txt"), p("other")},
      {"FolderOntoFile", p("other"), p("b.txt")},
  };
  for (const auto& c : taken) {
    const errorx::Error err = RenameNoReplace(c.from, c.to);
    EXPECT_TRUE(errorx::Is(err, ErrExist)) << c.name << ": " << err.Message();
  }
  auto first = Stat(p("a.txt"));
  auto second = Stat(p("b.txt"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Size, 1u);
  EXPECT_EQ(second->Size, 1u);
  std::string b;
  std::getline(std::ifstream(root_ / "b.txt"), b);
  EXPECT_EQ(b, "b");
  EXPECT_TRUE(fs::is_directory(root_ / "other/moved"));

  const errorx::Error missing = RenameNoReplace(p("nope"), p("c.txt"));
  EXPECT_TRUE(errorx::Is(missing, ErrNotExist)) << missing.Message();
}

// A synchronised tree may nest deeper than Windows' MAX_PATH (260 units), with names outside
// ASCII: listing, information and renames work there as anywhere.
TEST_F(DirxTest, WorksInFoldersPastMaxPath) {
  auto deep = testkit::MakeFolderOfLength(root_, 380);
  ASSERT_TRUE(deep) << deep.error().Message();
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  const std::string name = testkit::LongName(20, ".txt");
  ASSERT_FALSE(testkit::WriteWholeFile(*deep + sep + name, "1234567"));
  ASSERT_FALSE(testkit::CreateFolder(*deep + sep + "sub"));

  auto dir = Dir::Open(*deep);
  ASSERT_TRUE(dir) << dir.error().Message();
  auto names = dir->Names();
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"sub", name}));
  auto child = dir->StatChild(name);
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_FALSE(child->Dir);
  EXPECT_EQ(child->Size, 7u);
  auto sub = Stat(*deep + sep + "sub");
  ASSERT_TRUE(sub) << sub.error().Message();
  EXPECT_TRUE(sub->Dir);

  ASSERT_FALSE(RenameNoReplace(*deep + sep + name, *deep + sep + "sub" + sep + "moved.txt"));
  EXPECT_TRUE(errorx::Is(Stat(*deep + sep + name).error(), ErrNotExist));
  auto moved = Stat(*deep + sep + "sub" + sep + "moved.txt");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->Size, 7u);
}

// Whole files are written, read back byte for byte (no line-end translation, past one read's
// buffer), replaced by a shorter content, renamed onto another file and removed, in a plain
// folder and in folders near and past MAX_PATH; missing files are ErrNotExist.
TEST_F(DirxTest, WholeFilesAreWrittenReadReplacedAndRemovedAtAnyPathLength) {
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  const std::string big = [] {
    std::string s(200 * 1024 + 3, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 31 + i / 7) & 0xFF);
    return s + "\r\n\n\x1a";
  }();
  const struct {
    const char* name;
    std::size_t folderUnits;  // 0: the temporary folder itself
  } cases[] = {{"Short", 0}, {"NearMaxPath", 230}, {"PastMaxPath", 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = tmp_.Path().string();
    if (c.folderUnits > 0) {
      ASSERT_FALSE(testkit::CreateFolder((root_ / c.name).string()));
      auto deep = testkit::MakeFolderOfLength(root_ / c.name, c.folderUnits);
      ASSERT_TRUE(deep) << deep.error().Message();
      folder = *deep;
    }
    const std::string a = folder + sep + testkit::LongName(20, ".json");
    const std::string b = folder + sep + "b.json";

    ASSERT_FALSE(WriteWholeFile(a, big));
    auto read = ReadWholeFile(a);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_TRUE(*read == big) << "read " << read->size() << " bytes of " << big.size();
    // A shorter content leaves nothing of the longer one behind.
    ASSERT_FALSE(WriteWholeFile(a, "short"));
    EXPECT_EQ(ReadWholeFile(a).value_or("<unread>"), "short");
    ASSERT_FALSE(WriteWholeFile(b, "old b"));
    ASSERT_FALSE(RenameReplacing(a, b));
    EXPECT_EQ(ReadWholeFile(b).value_or("<unread>"), "short");
    EXPECT_TRUE(errorx::Is(ReadWholeFile(a).error(), ErrNotExist));
    ASSERT_FALSE(Remove(b));
    EXPECT_TRUE(errorx::Is(Stat(b).error(), ErrNotExist));

    const errorx::Error removeMissing = Remove(b);
    EXPECT_TRUE(errorx::Is(removeMissing, ErrNotExist)) << removeMissing.Message();
    const errorx::Error renameMissing = RenameReplacing(a, b);
    EXPECT_TRUE(errorx::Is(renameMissing, ErrNotExist)) << renameMissing.Message();
  }
}

#ifndef _WIN32
TEST_F(DirxTest, SymbolicLinksAreNotFollowed) {
  fs::create_directory(root_ / "target");
  fs::create_directory_symlink(root_ / "target", root_ / "link");
  auto d = Dir::Open(root_.string());
  ASSERT_TRUE(d);
  auto link = d->StatChild("link");
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->Dir);
  EXPECT_FALSE(Dir::Open(p("link")));
}
#endif

}  // namespace
}  // namespace dirx
