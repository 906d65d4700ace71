/*
 * Checks the Linux side-pane entry against a bookmarks file under a temporary configuration
 * folder: one line added once, other lines kept byte for byte, an unterminated last line ended, a
 * user's own bookmark left alone, a moved folder's entry replaced, the file mode kept, and a
 * failed removal retried. Each test drives only the two public operations and reads the file back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/testkit/testkit.h"
#include "x/windowsx/provider.h"

namespace windowsx {
namespace {

namespace fs = std::filesystem;

// Both ids are in GUID form, so ProviderIdFromAuthId accepts them. Each gets a record file of its
// own, which is how one user's deletion leaves the other's line in place.
constexpr const char* kUser = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
constexpr const char* kOther = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// Points the user's configuration folder at a temporary one for the test's duration.
class BookmarksTest : public testing::Test {
 protected:
  void SetUp() override {
    // The old value, or its absence, is kept so that TearDown can restore it. The temporary path
    // is absolute, so configHome takes it.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old != nullptr) saved_ = old;
    had_ = old != nullptr;
    ::setenv("XDG_CONFIG_HOME", dir_.Path().c_str(), 1);
  }
  void TearDown() override {
    if (had_) {
      ::setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  fs::path Bookmarks() const { return dir_ / "gtk-3.0" / "bookmarks"; }
  std::string Read() const {
    std::ifstream in(Bookmarks(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Write(const std::string& text) const {
    fs::create_directories(Bookmarks().parent_path());
    std::ofstream(Bookmarks(), std::ios::binary) << text;
  }

  testkit::TempDir dir_{"bookmarks"};
  std::string saved_;
  bool had_ = false;
};

TEST_F(BookmarksTest, AddedOnceAndRemovedLeavingTheRestByteForByte) {
  // Lines of other programs, one with odd spacing and one label with non-ASCII text.
  const std::string before =
      "file:///home/u/Music\nfile:///home/u/Work%20Stuff  Work  Stuff\nsftp://host/x Übung\n";
  Write(before);

  ASSERT_FALSE(CreateUserCloudProvider(kUser, "/home/u/Vantoro-Drive/my drive"));
  // The second call finds its line already there, so the entry must appear once. The space in the
  // folder name comes out as %20.
  ASSERT_FALSE(CreateUserCloudProvider(kUser, "/home/u/Vantoro-Drive/my drive"));
  EXPECT_EQ(Read(), before + "file:///home/u/Vantoro-Drive/my%20drive Vantoro Kestrow\n");

  EXPECT_TRUE(DeleteUserCloudProvider(kUser).empty());
  EXPECT_EQ(Read(), before);
  // A second removal finds nothing to do.
  EXPECT_TRUE(DeleteUserCloudProvider(kUser).empty());
  EXPECT_EQ(Read(), before);
}

TEST_F(BookmarksTest, CreatesTheFileAndEndsAnUnterminatedLastLine) {
  ASSERT_FALSE(CreateUserCloudProvider(kUser, "/data/a"));
  EXPECT_EQ(Read(), "file:///data/a Vantoro Kestrow\n");

  // With no final line break, addBookmark must add one before its own line, or the two lines would
  // join.
  Write("file:///x");
  ASSERT_FALSE(CreateUserCloudProvider(kOther, "/data/b"));
  EXPECT_EQ(Read(), "file:///x\nfile:///data/b Vantoro Kestrow\n");
}

TEST_F(BookmarksTest, EachUserRemovesOnlyTheirOwnFolder) {
  ASSERT_FALSE(CreateUserCloudProvider(kUser, "/data/a"));
  ASSERT_FALSE(CreateUserCloudProvider(kOther, "/data/b"));
  EXPECT_TRUE(DeleteUserCloudProvider(kUser).empty());
  EXPECT_EQ(Read(), "file:///data/b Vantoro Kestrow\n");
}

TEST_F(BookmarksTest, UsersOwnBookmarkOfTheFolderIsLeftAlone) {
  const std::string before = "file:///data/a My sync\n";
  Write(before);
  // The line starts with the URI and a space, so nothing is added. Deletion then finds no line
  // equal to its own entry and leaves the file as it was.
  ASSERT_FALSE(CreateUserCloudProvider(kUser, "/data/a"));
  EXPECT_EQ(Read(), before);
  EXPECT_TRUE(DeleteUserCloudProvider(kUser).empty());
  EXPECT_EQ(Read(), before);
}

TEST_F(BookmarksTest, NeverCreatedDeletesNothing) {
  const std::string before = "file:///data/a Vantoro Kestrow\n";
  Write(before);
  EXPECT_TRUE(DeleteUserCloudProvider(kUser).empty());
  EXPECT_EQ(Read(), before);
}

TEST_F(BookmarksTest, MovedFolderReplacesTheOldEntry) {
  ASSERT_FALSE(CreateUserCloudProvider(kUser, "/data/a"));
  ASSERT_FALSE(CreateUserCloudProvider(kUser, "/data/b"));
  EXPECT_EQ(Read(), "file:///data/b Vantoro Kestrow\n");
}

TEST_F(BookmarksTest, RewriteKeepsTheFileMode) {
  Write("file:///x\n");
  ASSERT_EQ(::chmod(Bookmarks().c_str(), 0600), 0);
  ASSERT_FALSE(CreateUserCloudProvider(kUser, "/data/a"));
  struct stat st {};
  ASSERT_EQ(::stat(Bookmarks().c_str(), &st), 0);
  // writeAtomically reads the mode with stat before the rename, so 0600 survives. A count of one
  // shows that the mkstemp file was renamed and not left beside it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& e : fs::directory_iterator(Bookmarks().parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(BookmarksTest, UnreadableBookmarksAreReportedWithThePath) {
  // Create writes the record first and then fails reading the bookmarks. Deletion finds that
  // record, fails on the same path, and keeps the record for the next try.
  fs::create_directories(Bookmarks());  // a folder where the file should be
  errorx::Error err = CreateUserCloudProvider(kUser, "/data/a");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(Bookmarks().string() + ":"), std::string::npos) << err.Message();

  auto errs = DeleteUserCloudProvider(kUser);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].Message().find(Bookmarks().string() + ":"), std::string::npos);
  // Once the file can be written again, the removal that failed is done by the next one.
  fs::remove(Bookmarks());
  Write("file:///data/a Vantoro Kestrow\n");
  EXPECT_TRUE(DeleteUserCloudProvider(kUser).empty());
  EXPECT_EQ(Read(), "");
}

TEST_F(BookmarksTest, RelativeFolderRefused) {
  EXPECT_TRUE(CreateUserCloudProvider(kUser, "data/a"));
  EXPECT_FALSE(fs::exists(Bookmarks()));
}

}  // namespace
}  // namespace windowsx
