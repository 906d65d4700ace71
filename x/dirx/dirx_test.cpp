#include "x/dirx/dirx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/testkit/testkit.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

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

// Folders are made with every missing one above them, in a plain folder and past MAX_PATH; a
// folder already there is success; a file in the way fails, naming it, and nothing is made.
TEST_F(DirxTest, MakeFoldersMakesTheMissingFoldersAboveAtAnyPathLength) {
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  const struct {
    const char* name;
    std::size_t folderUnits;  // 0: the temporary folder itself
  } cases[] = {{"Short", 0}, {"PastMaxPath", 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = p(c.name);
    ASSERT_FALSE(testkit::CreateFolder(base));
    if (c.folderUnits > 0) {
      auto deep = testkit::MakeFolderOfLength(base, c.folderUnits);
      ASSERT_TRUE(deep) << deep.error().Message();
      base = *deep;
    }
    const std::string a = base + sep + "a";
    const std::string abc = a + sep + "b" + sep + testkit::LongName(30, "");

    // A single folder needs its parent.
    const errorx::Error noParent = MakeFolder(abc);
    EXPECT_TRUE(errorx::Is(noParent, ErrNotExist)) << noParent.Message();
    ASSERT_FALSE(MakeFolders(abc + sep));
    auto made = Stat(abc);
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_TRUE(made->Dir);
    // Again, and for a folder above it: nothing to do.
    EXPECT_FALSE(MakeFolders(abc));
    EXPECT_FALSE(MakeFolders(a));
    const errorx::Error taken = MakeFolder(a);
    EXPECT_TRUE(errorx::Is(taken, ErrExist)) << taken.Message();

    const std::string file = a + sep + "f.txt";
    ASSERT_FALSE(WriteWholeFile(file, "x"));
    for (const std::string& target : {file, file + sep + "below" + sep + "deeper"}) {
      const errorx::Error err = MakeFolders(target);
      ASSERT_TRUE(err) << target;
      EXPECT_NE(err.Message().find(file + ": "), std::string::npos) << err.Message();
    }
    auto still = Stat(file);
    ASSERT_TRUE(still) << still.error().Message();
    EXPECT_FALSE(still->Dir);
    EXPECT_EQ(ReadWholeFile(file).value_or("<unread>"), "x");
  }
}

// Every plain file of a tree is visited once, a folder's files before the files below it, also
// in folders past MAX_PATH; a file as the root is visited alone; a visit's error ends the walk.
TEST_F(DirxTest, WalkFilesVisitsEveryFileOfATreeAtAnyPathLength) {
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  ASSERT_FALSE(testkit::CreateFolder(p("tree")));
  auto deep = testkit::MakeFolderOfLength(p("tree"), 400);
  ASSERT_TRUE(deep) << deep.error().Message();
  const std::string name = testkit::LongName(20, ".bin");
  const std::string files[] = {
      p("tree") + sep + "a.txt",
      p("tree") + sep + "z.txt",
      *deep + sep + name,
      *deep + sep + "sub" + sep + "x",
  };
  ASSERT_FALSE(MakeFolder(*deep + sep + "sub"));
  ASSERT_FALSE(MakeFolder(*deep + sep + "empty"));
  for (const auto& f : files) ASSERT_FALSE(WriteWholeFile(f, f.substr(f.size() - 3)));

  std::vector<std::string> seen;
  const auto record = [&](const std::string& path) {
    seen.push_back(path);
    // The path given is the file's own: it reads back what was written there.
    auto content = ReadWholeFile(path);
    EXPECT_TRUE(content && *content == path.substr(path.size() - 3)) << path;
    return errorx::Error{};
  };
  ASSERT_FALSE(WalkFiles(p("tree"), record));
  EXPECT_EQ(seen, std::vector<std::string>(std::begin(files), std::end(files)));

  seen.clear();
  ASSERT_FALSE(WalkFiles(files[2], record));
  EXPECT_EQ(seen, std::vector<std::string>{files[2]});

  int visits = 0;
  const errorx::Error stop = WalkFiles(p("tree"), [&](const std::string& path) {
    ++visits;
    return path == files[1] ? errorx::New("stop here") : errorx::Error{};
  });
  EXPECT_EQ(stop.Message(), "stop here");
  EXPECT_EQ(visits, 2);

  const errorx::Error missing = WalkFiles(p("nope"), record);
  EXPECT_TRUE(errorx::Is(missing, ErrNotExist)) << missing.Message();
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
  EXPECT_TRUE(link->Special);
  EXPECT_FALSE(Dir::Open(p("link")));
  auto target = d->StatChild("target");
  ASSERT_TRUE(target);
  EXPECT_FALSE(target->Special);
}

// Links, pipes and sockets are special items: a walk neither visits nor enters them, so a link
// back up the tree does not make it loop and a pipe is never opened.
TEST_F(DirxTest, WalkFilesLeavesSpecialItemsAlone) {
  fs::create_directories(root_ / "tree" / "sub");
  write("tree/sub/file", "x");
  write("outside", "o");
  fs::create_directory_symlink(root_ / "tree", root_ / "tree" / "sub" / "loop");
  fs::create_symlink(root_ / "outside", root_ / "tree" / "to-outside");
  ASSERT_EQ(::mkfifo((root_ / "tree" / "pipe").c_str(), 0600), 0);
  const struct {
    const char* name;
    bool special;
  } items[] = {{"sub", false},
               {"sub/file", false},
               {"sub/loop", true},
               {"to-outside", true},
               {"pipe", true}};
  for (const auto& item : items) {
    auto info = Stat(p("tree/") + item.name);
    ASSERT_TRUE(info) << item.name;
    EXPECT_EQ(info->Special, item.special) << item.name;
  }
  std::vector<std::string> seen;
  ASSERT_FALSE(WalkFiles(p("tree"), [&](const std::string& path) {
    seen.push_back(path);
    return errorx::Error{};
  }));
  EXPECT_EQ(seen, std::vector<std::string>{p("tree/sub/file")});
  // A link as the root is not followed either.
  ASSERT_FALSE(WalkFiles(p("tree/sub/loop"), [&](const std::string& path) {
    seen.push_back(path);
    return errorx::Error{};
  }));
  EXPECT_EQ(seen.size(), 1u);
}
#else
// A symbolic link to a folder is special and a walk does not enter it. Its Dir stays as Windows
// reports it.
TEST_F(DirxTest, WalkFilesLeavesSymbolicLinksAlone) {
  fs::create_directories(root_ / "tree" / "sub");
  write("tree/sub/file", "x");
  const std::wstring link = (root_ / "tree" / "sub" / "loop").wstring();
  if (!CreateSymbolicLinkW(
          link.c_str(), (root_ / "tree").wstring().c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "this system makes no symbolic link here (error " << GetLastError() << ")";
  }
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // Wine makes a Unix link that its file calls follow, to a target spelled for Windows.
    GTEST_SKIP() << "this system's symbolic links are not reparse points";
  }
  auto info = Stat(p("tree/sub/loop"));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_TRUE(info->Special);
  auto plain = Stat(p("tree/sub"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Special);
  std::vector<std::string> seen;
  ASSERT_FALSE(WalkFiles(p("tree"), [&](const std::string& path) {
    seen.push_back(path);
    return errorx::Error{};
  }));
  EXPECT_EQ(seen, std::vector<std::string>{p("tree\\sub\\file")});
}
#endif

}  // namespace
}  // namespace dirx
