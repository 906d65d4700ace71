/*
 * Tests the shell stage that puts a desktop.ini into special folders of a sync root. It checks the
 * file's byte layout, which folders get one and with what icon and name, its attributes and Cloud
 * Files placeholder state, and which calls change nothing. DesktopIniBytes is tested directly. The
 * other tests use a fixture that links a path model and a shell both ways, serves share names from
 * a test map, and captures every log line. Each folder test creates the folder on disk before it
 * calls HandleItem through the path model.
 */
#include "app/internal/controller/user/shell/shell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/internal/translation/translation.h"
#include "tools/testkit/testkit.h"
#include "x/clockx/clockx.h"
#include "x/logx/logx.h"
#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/fileattr/fileattr.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

// Collects every log line under a lock, since log writes may come from other threads; Lines
// returns a copy, so a test can read it without holding the lock.
class captureSink final : public logx::Sink {
 public:
  void Write(logx::Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The UTF-16LE form of ASCII text, to compare written files with.
std::string utf16le(std::string_view ascii) {
  // Each ASCII byte becomes one little-endian code unit, the byte then a zero, so "ab" gives
  // a,0,b,0; non-ASCII input would come out wrong.
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shell is built after the path model it reads and is then handed back with SetShell; the
    // lookup records every path it is asked for and fails for any share that is missing from
    // shares_.
    pathx_ = path::New("user-1", root_.string());
    sh_ = New(ctx_, *pathx_, "user-1",
              [this](const path::RemotePath& p) -> errorx::Result<std::string> {
                std::lock_guard lock(mu_);
                lookups_.push_back(p.String());
                auto it = shares_.find(p.String());
                if (it == shares_.end())
                  return errorx::Fail(errorx::New("item " + p.String() + " not found"));
                return it->second;
              });
    pathx_->SetShell(sh_);
    // With the debug level and the capturing sink, even debug lines reach sink_, so an empty
    // capture proves that nothing was logged.
    logx::SetLevel(logx::Level::kDebug);
    logx::SetSink(sink_);
  }
  void TearDown() override {
    logx::SetSink(nullptr);
    logx::SetLevel(logx::Level::kInfo);
    mc_.Stop();
    // The dressed folders are read-only on Windows; clear that so they can be removed.
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      (void)fileattr::Set(e.path().string(), fileattr::kNormal);
    }
  }
  void handle(const std::string& remote) { pathx_->HandleItem(pathx_->NewRemotePath(remote)); }
  fs::path ini(const std::string& rel) const { return root_ / rel / "desktop.ini"; }

  testkit::TempDir tmp_{"shell"};
  // Bound to tmp_, so tmp_ must stay declared before it; the same holds for clock_ and ctx_, which
  // come from mc_.
  const fs::path& root_ = tmp_.Path();
  testkit::ManualContext mc_;
  clockx::ManualClock& clock_ = mc_.Clock();
  const contextx::Sync& ctx_ = mc_.Ctx();
  std::unique_ptr<path::Path> pathx_;
  std::shared_ptr<Shell> sh_;
  std::shared_ptr<captureSink> sink_ = std::make_shared<captureSink>();
  std::mutex mu_;
  std::map<std::string, std::string> shares_;
  std::vector<std::string> lookups_;
};

TEST(DesktopIniBytes, ThreeCrlfLinesInUtf16leWithoutByteOrderMark) {
  const std::string got = DesktopIniBytes(275, "Caf\xC3\xA9 \xF0\x9F\x93\x81");  // é and U+1F4C1
  // The characters past ASCII are spelled out as raw UTF-16LE bytes, since utf16le handles only
  // ASCII.
  const std::string want =
      utf16le(
          "[.ShellClassInfo]\r\nIconResource=C:\\WINDOWS\\System32\\SHELL32.dll,275\r\n"
          "LocalizedResourceName=Caf") +
      std::string("\xE9\x00", 2) + utf16le(" ") + std::string("\x3D\xD8\xC1\xDC", 4) +
      utf16le("\r\n");
  EXPECT_EQ(got, want);
  // The first two bytes must be those of the section header's opening character, so no byte order
  // mark comes before it.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], '\x5B');
  EXPECT_EQ(got[1], '\x00');
}

TEST(DesktopIniBytes, StrayBytesBecomeReplacementCharacters) {
  const std::string got = DesktopIniBytes(1, "a\xFFz");
  // The invalid byte between a and z must come out as one replacement code unit, with its
  // neighbours left intact.
  EXPECT_NE(got.find(std::string("a\x00\xFD\xFFz\x00", 6)), std::string::npos);
}

TEST_F(ShellTest, HomeIniIsWrittenOnceWithTheTranslatedName) {
  fs::create_directory(root_ / "home");
  handle("/home");
  const std::string want =
      utf16le(
          "[.ShellClassInfo]\r\nIconResource=C:\\WINDOWS\\System32\\SHELL32.dll,1\r\n"
          "LocalizedResourceName=") +
      utf16le(std::string(translation::Current().FolderHome())) + utf16le("\r\n");
  EXPECT_EQ(readAll(ini("home")), want);

  auto folderAttrs = fileattr::Get((root_ / "home").string());
  ASSERT_TRUE(folderAttrs);
  EXPECT_TRUE(*folderAttrs & fileattr::kSystem);
#ifndef _WIN32
  // Windows keeps the read-only bit of a folder, but Wine, where the Windows build is tested,
  // drops it; the Linux layer keeps what was set.
  EXPECT_TRUE(*folderAttrs & fileattr::kReadOnly);
#endif
  auto iniAttrs = fileattr::Get(ini("home").string());
  ASSERT_TRUE(iniAttrs);
  EXPECT_EQ(*iniAttrs & (fileattr::kHidden | fileattr::kSystem),
            fileattr::kHidden | fileattr::kSystem);

  // A second call keeps the existing file as it is.
  {
    (void)fileattr::Set(ini("home").string(), fileattr::kNormal);
    // The file is set to normal first so that its attributes cannot block the overwrite; the
    // second handle must then leave the new text as it is.
    std::ofstream(ini("home"), std::ios::binary | std::ios::trunc) << "edited";
  }
  handle("/home");
  EXPECT_EQ(readAll(ini("home")), "edited");
}

TEST_F(ShellTest, EachSpecialFolderGetsItsIconAndName) {
  const struct {
    const char* remote;
    const char* rel;
    int icon;
    std::string name;
  } cases[] = {
      {"/trash", "trash", 32, std::string(translation::Current().FolderTrash())},
      {"/shares", "shares", 275, std::string(translation::Current().FolderShares())},
  };
  for (const auto& c : cases) {
    fs::create_directories(root_ / c.rel);
    handle(c.remote);
    // The expected bytes come from DesktopIniBytes itself, whose layout the tests above pin down.
    EXPECT_EQ(readAll(ini(c.rel)), DesktopIniBytes(c.icon, c.name)) << c.remote;
  }
}

TEST_F(ShellTest, ShareIniIsRewrittenOnEveryCallWithTheServerName) {
  fs::create_directories(root_ / "shares" / "s1");
  shares_["/shares/s1"] = "Holiday photos";
  handle("/shares/s1");
  EXPECT_EQ(readAll(ini("shares/s1")), DesktopIniBytes(275, "Holiday photos"));

  shares_["/shares/s1"] = "Trip";  // renamed on the server: shorter text, no stale tail
  handle("/shares/s1");
  EXPECT_EQ(readAll(ini("shares/s1")), DesktopIniBytes(275, "Trip"));
  // The name is looked up on every call and is not remembered from the first call.
  EXPECT_EQ(lookups_, (std::vector<std::string>{"/shares/s1", "/shares/s1"}));
}

TEST_F(ShellTest, WrittenIniIsAnInSyncPlaceholderPinnedAsExcluded) {
  fs::create_directory(root_ / "home");
  handle("/home");
  auto h = cfapi::OpenFileForCfGetPlaceholderInfo(ini("home").string());
  ASSERT_TRUE(h) << h.error().Message();
  auto info = cfapi::CfGetPlaceholderInfo(h->Get());
  // Where the Cloud Files module cannot be loaded, the placeholder state cannot be read, so the
  // test is skipped instead of failing.
  if (!info && cfapi::ErrModNotFound.Is(info.error())) {
    GTEST_SKIP() << "no Cloud Files API on this system";
  }
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->InSyncState, cfapi::CfInSyncStateInSync);
  EXPECT_EQ(info->PinState, cfapi::CfPinStateExcluded);
  const std::string identity(info->FileIdentity.begin(), info->FileIdentity.end());
  // The file identity is the remote path in UTF-16LE, followed by a two-byte terminating zero.
  EXPECT_EQ(identity, utf16le("/home/desktop.ini") + std::string(2, '\0'));
}

TEST_F(ShellTest, MissingFoldersUnknownSharesAndOtherPathsAreLeftAlone) {
  fs::create_directories(root_ / "shares" / "unknown");
  fs::create_directories(root_ / "home" / "docs");
  handle("/trash");                  // folder missing on disk
  handle("/shares/unknown");         // the remote tree does not know it
  handle("/home/docs");              // not special
  handle("/shares/unknown/deeper");  // below a share
  handle("/");
  // Not even a debug line is logged for any of these paths, and no desktop.ini appears anywhere
  // below the root.
  EXPECT_TRUE(sink_->Lines().empty());
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    EXPECT_NE(e.path().filename(), "desktop.ini") << e.path();
  }
}

TEST_F(ShellTest, StatusReportsAreAcceptedWithoutEffect) {
  const auto missing = pathx_->NewLocalPath((root_ / "nope" / "x.txt").string());
  // Each report on a missing path returns no error.
  EXPECT_FALSE(sh_->UpdateOsUiStatus(missing, StatusNeedsUpload));
  EXPECT_FALSE(sh_->UpdateOsUiStatus(missing, StatusTransferring, 10, 100));
  EXPECT_FALSE(sh_->UpdateOsUiStatus(missing, StatusError, 100, 100));
  EXPECT_FALSE(sh_->UpdateOsUiStatus(missing, StatusWarning));
  EXPECT_FALSE(sh_->UpdateDirStatus(missing));
  // Advancing the manual clock gives any delayed status work its chance to run; the queue must
  // still be empty and the missing folder must not be created.
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(sh_->QueueLen(), 0u);
  EXPECT_FALSE(fs::exists(root_ / "nope"));
}

}  // namespace
}  // namespace shell
