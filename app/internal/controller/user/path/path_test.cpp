/*
 * Tests the path values and the path service. Most tests pass a Style explicitly, so Windows rules
 * are checked on any host and slash rules on Windows; only HostRulesByDefault depends on the build
 * target. Table-driven tests stream the input into each failure message, so a failing row names
 * itself.
 */
#include "app/internal/controller/user/path/path.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace path {
namespace {

using filepathx::Style;

const std::string kWinDrive = "C:\\Users\\u\\Drive";

TEST(RemotePathTest, WindowsConversionsRoundTrip) {
  auto svc = New("u1", kWinDrive, Style::kWindows);
  const RemotePath r = svc->NewRemotePath("/home/a/b.txt");
  const LocalPath l = r.ToLocalPath();
  EXPECT_EQ(l.String(), "C:\\Users\\u\\Drive\\home\\a\\b.txt");
  // The storage folder's text comes off the front, leaving "\home\a\b.txt", whose separators
  // become "/".
  EXPECT_EQ(l.ToRemotePath().String(), "/home/a/b.txt");
  EXPECT_EQ(svc->NewRemotePath("/").ToLocalPath().String(), kWinDrive);
  // The storage folder itself leaves an empty rest rather than "/", so the root "/" maps to the
  // folder and comes back as "".
  EXPECT_EQ(svc->NewLocalPath(kWinDrive).ToRemotePath().String(), "");
  // Outside the storage folder: the whole text, with "/" separators.
  EXPECT_EQ(svc->NewLocalPath("D:\\other\\x.txt").ToRemotePath().String(), "D:/other/x.txt");
  // A sibling whose name starts with the storage folder's is outside it too.
  EXPECT_EQ(svc->NewLocalPath("C:\\Users\\u\\Drive2\\x").ToRemotePath().String(),
            "C:/Users/u/Drive2/x");
  // The prefix is byte-exact: another case is another folder.
  EXPECT_EQ(svc->NewLocalPath("c:\\users\\u\\drive\\x").ToRemotePath().String(),
            "c:/users/u/drive/x");
}

TEST(RemotePathTest, LocalPathNeverLeavesTheStorageFolder) {
  struct Case {
    Style style;
    std::string userPath, remote, want;
  };
  // Each remote path is rooted at "/" and cleaned before it is joined, so ".." stops at the root:
  // "/home/../../x" becomes "/x". The second row works only because Windows rules read "\" as a
  // separator. A path without a leading "/", such as "home/a", is rooted too.
  const Case cases[] = {
      {Style::kWindows, kWinDrive, "/home/../../x", kWinDrive + "\\x"},
      {Style::kWindows, kWinDrive, "/home/..\\..\\..\\x", kWinDrive + "\\x"},
      {Style::kWindows, kWinDrive, "..", kWinDrive},
      {Style::kWindows, kWinDrive, "home/a", kWinDrive + "\\home\\a"},
      {Style::kSlash, "/srv/u", "/../../etc/passwd", "/srv/u/etc/passwd"},
      {Style::kSlash, "/srv/u", "/home/..\\..\\x", "/srv/u/home/..\\..\\x"},  // one name
  };
  for (const auto& c : cases) {
    auto svc = New("u1", c.userPath, c.style);
    EXPECT_EQ(svc->NewRemotePath(c.remote).ToLocalPath().String(), c.want) << c.remote;
  }
}

TEST(RemotePathTest, StorageFolderWithTrailingSeparator) {
  auto svc = New("u1", "D:\\", Style::kWindows);
  // The folder already ends with a separator, so the join adds none. ToRemotePath accepts the
  // prefix because of that trailing separator, which leaves "home/a" with no leading "/".
  EXPECT_EQ(svc->NewRemotePath("/home/a").ToLocalPath().String(), "D:\\home\\a");
  EXPECT_EQ(svc->NewLocalPath("D:\\home\\a").ToRemotePath().String(), "home/a");
}

TEST(RemotePathTest, PosixConversionsRoundTrip) {
  auto svc = New("u1", "/home/u/Drive", Style::kSlash);
  const LocalPath l = svc->NewRemotePath("/home/a/b\\c.txt").ToLocalPath();
  EXPECT_EQ(l.String(), "/home/u/Drive/home/a/b\\c.txt");  // "\" is a plain character here
  EXPECT_EQ(l.ToRemotePath().String(), "/home/a/b\\c.txt");
  EXPECT_EQ(svc->NewRemotePath("/").ToLocalPath().String(), "/home/u/Drive");
  EXPECT_EQ(svc->NewLocalPath("/home/u/Drive").ToRemotePath().String(), "");
}

TEST(RemotePathTest, SlashRulesOfTheRemoteTree) {
  auto svc = New("u1", kWinDrive, Style::kWindows);
  struct Case {
    std::string p, base, dir;
  };
  // Windows style does not affect remote paths: "/home/x\y" keeps "x\y" as one name. A trailing
  // "/" is dropped before the split, so "/home/a/" has base "a".
  const Case cases[] = {
      {"/", "/", "/"},
      {"/a", "a", "/"},
      {"", ".", "."},
      {"a", "a", "."},
      {"/home/a/", "a", "/home/a"},
      {"/home/x\\y", "x\\y", "/home"},
  };
  for (const auto& c : cases) {
    const RemotePath r = svc->NewRemotePath(c.p);
    EXPECT_EQ(r.Base(), c.base) << c.p;
    EXPECT_EQ(r.Dir().String(), c.dir) << c.p;
  }
  const RemotePath home = svc->NewRemotePath("/home");
  EXPECT_EQ(home.Join({"a", "b.txt"}).String(), "/home/a/b.txt");
  // The parts make "/home//a//./../b", which cleans to "/home/b".
  EXPECT_EQ(home.Join({"/a//", ".", "../b"}).String(), "/home/b");
  EXPECT_EQ(home.Join({"../.."}).String(), "/");
  // Derived paths keep the storage folder.
  EXPECT_EQ(home.Join({"a"}).ToLocalPath().String(), kWinDrive + "\\home\\a");
  // operator== compares the text and the storage folder, not the style.
  EXPECT_EQ(home.Dir(), svc->NewRemotePath("/"));
}

TEST(LocalPathTest, WindowsRules) {
  auto svc = New("u1", kWinDrive, Style::kWindows);
  const LocalPath l = svc->NewLocalPath(kWinDrive + "\\home\\a.txt");
  EXPECT_EQ(l.Base(), "a.txt");
  EXPECT_EQ(l.Dir().String(), kWinDrive + "\\home");
  EXPECT_EQ(l.Dir().ToRemotePath().String(), "/home");
  EXPECT_EQ(l.Dir().Join({"sub/", "..", "b.txt"}).String(), kWinDrive + "\\home\\b.txt");
  // For a network share, Dir keeps the separator that ends the volume "\\srv\share\".
  EXPECT_EQ(svc->NewLocalPath("\\\\srv\\share\\x").Dir().String(), "\\\\srv\\share\\");
}

TEST(PathServiceTest, Locations) {
  auto svc = New("u1", kWinDrive, Style::kWindows);
  EXPECT_EQ(svc->GetUserPath(), kWinDrive);
  struct Case {
    std::string p;
    bool home, shares, trash, isProtected, skip, ignore;
  };
  // Columns are home, shares, trash, protected, skip and ignore. "/" is both protected and
  // skipped. "/Home/a" is skipped because the prefixes are case-sensitive. "Desktop.ini" is not
  // ignored because the name is compared byte for byte.
  const Case cases[] = {
      {"/", false, false, false, true, true, false},
      {"/home", true, false, false, false, false, false},
      {"/homework/a", true, false, false, false, false, false},  // plain text prefix
      {"/home/x.txt", true, false, false, false, false, false},
      {"/home/x (Local Conflict).txt", true, false, false, false, true, false},
      {"/home/d (Local Conflict)/y.txt", true, false, false, false, true, false},
      {"/shares", false, true, false, true, false, false},
      {"/shares/a", false, true, false, false, false, false},
      {"/trash", false, false, true, true, false, false},
      {"/trash/b", false, false, true, false, false, false},
      {"/other", false, false, false, false, true, false},
      {"/Home/a", false, false, false, false, true, false},
      {"/home/a/desktop.ini", true, false, false, false, false, true},
      {"/home/a/Desktop.ini", true, false, false, false, false, false},
      {"/home/desktop.ini.bak", true, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    const RemotePath r = svc->NewRemotePath(c.p);
    EXPECT_EQ(svc->InHome(r), c.home) << c.p;
    EXPECT_EQ(svc->InShares(r), c.shares) << c.p;
    EXPECT_EQ(svc->InTrash(r), c.trash) << c.p;
    EXPECT_EQ(svc->IsProtectedRootLocation(r), c.isProtected) << c.p;
    EXPECT_EQ(svc->SkipPath(r), c.skip) << c.p;
    EXPECT_EQ(svc->IgnoreDecisionActionPath(r), c.ignore) << c.p;
  }
}

class RecordingShell final : public Shell {
 public:
  void HandleItem(const RemotePath& p) override {
    std::lock_guard lock(mu);
    seen.push_back(p.String());
  }
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
};

TEST(PathServiceTest, HandleItemGoesToTheShellOnceSet) {
  auto svc = New("u1", kWinDrive, Style::kWindows);
  // With no shell stored yet, this call has no effect; only the later call reaches the recorder.
  svc->HandleItem(svc->NewRemotePath("/home"));  // no shell yet: nobody to hand it to
  auto shell = std::make_shared<RecordingShell>();
  svc->SetShell(shell);
  svc->HandleItem(svc->NewRemotePath("/shares/x"));
  EXPECT_EQ(shell->seen, (std::vector<std::string>{"/shares/x"}));
}

TEST(PathServiceTest, HostRulesByDefault) {
#if defined(_WIN32)
  // Without a style argument, New uses filepathx::kHostStyle, so the expected separator depends on
  // the build target.
  auto svc = New("u1", kWinDrive);
  EXPECT_EQ(svc->NewRemotePath("/home/a").ToLocalPath().String(), kWinDrive + "\\home\\a");
#else
  auto svc = New("u1", "/srv/u");
  EXPECT_EQ(svc->NewRemotePath("/home/a").ToLocalPath().String(), "/srv/u/home/a");
#endif
}

}  // namespace
}  // namespace path
