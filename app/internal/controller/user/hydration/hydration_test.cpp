// Hydration checks against a connected sync root of the Linux cloud files layer, whose provider
// serves known bytes for every file.
#include "app/internal/controller/user/hydration/hydration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tools/testkit/testkit.h"
#include "x/windowsx/cfapi/layer_test_fixture_linux.h"

namespace hydration {
namespace {

using cfapi::testing_linux::ByteAt;
using cfapi::testing_linux::Contents;
using cfapi::testing_linux::Mode;

// Every file placeholder the tests make has this size, so a file wholly on disk reports an
// OnDiskDataSize of kSize and one with its data freed reports 0.
constexpr std::int64_t kSize = 300000;

// Builds the content the provider serves: byte i is ByteAt(i), so for size 3 the string holds
// ByteAt(0), ByteAt(1) and ByteAt(2), and it is compared with what is read back from a hydrated
// file.
std::string expectedBytes(std::int64_t size) {
  std::string s(static_cast<std::size_t>(size), '\0');
  for (std::int64_t i = 0; i < size; ++i)
    s[static_cast<std::size_t>(i)] = static_cast<char>(ByteAt(i));
  return s;
}

class HydrationTest : public cfapi::testing_linux::LinuxLayerTest {
 protected:
  // After the layer fixture, builds the path service and the shell for user "u1", with a share
  // lookup that always fails, then the handle, and makes the folder placeholder "home" that all
  // test files sit below.
  void SetUp() override {
    LinuxLayerTest::SetUp();
    // A fatal failure in the fixture's setup leaves no sync root, so nothing more is built.
    if (HasFatalFailure()) return;
    pathx = path::New("u1", root);
    sh = shell::New(ctx.Ctx(), *pathx, "u1", [](const path::RemotePath&) {
      return errorx::Result<std::string>(errorx::Fail(errorx::New("no shares")));
    });
    h = New({.ctx = ctx.Ctx(), .shell = sh, .pathx = pathx, .sub = "u1"});
    make("home", 0, true);
  }

  void TearDown() override {
    ctx.Stop();
    LinuxLayerTest::TearDown();
  }

  // ASSERT in this void helper ends only the helper on failure, not the calling test, which then
  // goes on with whatever states were set.
  void setStates(const std::string& p, cfapi::CfPinState pin, cfapi::CfInSyncState inSync) {
    auto f = cfapi::OpenFileForCfGetPlaceholderInfo(p);
    ASSERT_TRUE(f.has_value());
    ASSERT_FALSE(cfapi::CfSetPinState(f->Get(), pin, cfapi::CfSetPinFlagNone));
    ASSERT_FALSE(cfapi::CfSetInSyncState(f->Get(), inSync, 0));
  }

  // A placeholder at rel (below root, "/"-separated), marked in sync; returns its full path.
  std::string make(const std::string& rel, std::int64_t size, bool folder = false) {
    // The path is split at its last slash: "home/f/a.bin" gives parent root + "/home/f" and name
    // "a.bin"; "home" gives parent root and name "home".
    const auto slash = rel.rfind('/');
    const std::string base = slash == std::string::npos ? root : root + "/" + rel.substr(0, slash);
    cfapi::CfPlaceholderCreateInfos entries(1);
    entries[0].RelativeFileName = slash == std::string::npos ? rel : rel.substr(slash + 1);
    entries[0].FsMetadata.FileSize = size;
    entries[0].FsMetadata.BasicInfo.FileAttributes =
        folder ? cfapi::FileAttributeDirectory : cfapi::FileAttributeNormal;
    entries[0].Flags = cfapi::CfPlaceholderCreateFlagMarkInSync;
    // A failed creation is reported with the relative path but does not stop the test.
    EXPECT_FALSE(cfapi::CfCreatePlaceholders(base, entries, cfapi::CfCreateFlagNone).Err) << rel;
    return root + "/" + rel;
  }

  // A placeholder of kSize bytes, with or without its data on disk.
  std::string placeholder(const std::string& name, bool hydrated) {
    // Without hydration the new placeholder holds no data; with it, Hydrate must succeed, which
    // asks the provider for the file.
    const std::string p = make(name, kSize);
    if (hydrated) {
      EXPECT_FALSE(Hydrate(p));
    }
    return p;
  }

  testkit::RootContext ctx;
  std::shared_ptr<path::Path> pathx;
  std::shared_ptr<shell::Shell> sh;
  std::shared_ptr<Handle> h;
};

struct CheckCase {
  const char* name;
  const char* file;  // below root
  // Both fixed before the pin and in-sync state are set and the provider's mode is chosen.
  bool hydrated;     // data on disk before the check
  cfapi::CfPinState pin;
  Mode provider;
  bool wantSettled;
  bool wantOnDisk;
  bool wantInSync;
  // Whether the provider received a fetch request during the check itself.
  bool wantFetch;
};

// Traced through CheckHydration: a pinned file with 0 of 300000 bytes on disk is hydrated and then
// marked in sync; an unpinned empty file returns at once from dehydrate yet is still marked;
// Unspecified and Inherit (the setup never pins "home") take neither branch, so nothing is done
// and the file stays not in sync; a cancelled hydration counts as done and is marked in sync with
// 0 bytes on disk; a failed one returns false before marking.
const CheckCase kCheckCases[] = {
    {"PinnedEmpty_HydratedAndMarkedInSync", "home/a.bin", false, cfapi::CfPinStatePinned,
     Mode::kDeliver, true, true, true, true},
    {"PinnedFull_OnlyMarkedInSync", "home/a.bin", true, cfapi::CfPinStatePinned, Mode::kDeliver,
     true, true, true, false},
    {"UnpinnedFull_DehydratedAndMarkedInSync", "home/a.bin", true, cfapi::CfPinStateUnpinned,
     Mode::kDeliver, true, false, true, false},
    {"UnpinnedEmpty_SettledAtOnce", "home/a.bin", false, cfapi::CfPinStateUnpinned, Mode::kDeliver,
     true, false, true, false},
    {"Unspecified_NotSettledNotInSync", "home/a.bin", false, cfapi::CfPinStateUnspecified,
     Mode::kDeliver, false, false, false, false},
    {"Inherit_NotSettledNotInSync", "home/a.bin", true, cfapi::CfPinStateInherit, Mode::kDeliver,
     false, true, false, false},
    {"DesktopIni_SettledWhateverThePin", "home/desktop.ini", false, cfapi::CfPinStateUnspecified,
     Mode::kDeliver, true, false, true, false},
    {"PinnedHydrationCancelled_CountsAsSettled", "home/a.bin", false, cfapi::CfPinStatePinned,
     Mode::kCancel, true, false, true, true},
    {"PinnedHydrationFails_NotSettled", "home/a.bin", false, cfapi::CfPinStatePinned, Mode::kFail,
     false, false, false, true},
};

class CheckHydrationTest : public HydrationTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckHydrationTest, BringsTheItemInLineWithItsPin) {
  const CheckCase& c = GetParam();
  // Without the on-demand hook a placeholder cannot be left without its data, so no case here
  // could set up its starting state.
  if (!OnDemand()) GTEST_SKIP() << "placeholders cannot be dehydrated without the on-demand hook";
  const std::string p = placeholder(c.file, c.hydrated);
  setStates(p, c.pin, cfapi::CfInSyncStateNotInSync);
  // Drops fetch requests left by placeholder(), so that the check at the end sees only requests
  // the check itself caused.
  while (provider.fetches.TryRecv()) {
  }
  // Set only now, so that the setup's own hydration used the provider's usual mode.
  provider.mode = c.provider;

  EXPECT_EQ(h->CheckHydration(pathx->NewRemotePath(std::string("/") + c.file)), c.wantSettled);

  const auto info = Info(p);
  EXPECT_EQ(info.OnDiskDataSize, c.wantOnDisk ? kSize : 0);
  EXPECT_EQ(info.InSyncState,
            c.wantInSync ? cfapi::CfInSyncStateInSync : cfapi::CfInSyncStateNotInSync);
  EXPECT_EQ(provider.fetches.TryRecv().has_value(), c.wantFetch);
  if (c.wantOnDisk) {
    provider.mode = Mode::kIgnore;  // any read that still asked would now hang, not pass
    EXPECT_EQ(Contents(p), expectedBytes(kSize));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckHydrationTest, ::testing::ValuesIn(kCheckCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(HydrationTest, ItemsThatNeedNothingOrCannotBeSeen) {
  { std::ofstream(root + "/home/plain.txt") << "ordinary"; }
  struct {
    const char* name;
    const char* path;
    bool want;
  } cases[] = {
      {"not a placeholder", "/home/plain.txt", true},
      {"in the trash, never opened", "/trash/gone.bin", true},
      {"missing", "/home/missing.bin", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h->CheckHydration(pathx->NewRemotePath(c.path)), c.want) << c.name;
  }
}

// A run of checks reads each folder once: its files, in whatever order the run takes them and
// mixed with other folders' files, get the answers single checks give.
TEST_F(HydrationTest, ARunChecksFilesOfSeveralFoldersAsSingleChecksDo) {
  if (!OnDemand()) GTEST_SKIP() << "placeholders cannot be dehydrated without the on-demand hook";
  // The files below inherit their pin, so the folder's own pin decides: files in "keep" are
  // hydrated and files in "free" are dehydrated.
  for (const char* folder : {"home/keep", "home/free"}) make(folder, 0, true);
  setStates(root + "/home/keep", cfapi::CfPinStatePinned, cfapi::CfInSyncStateInSync);
  setStates(root + "/home/free", cfapi::CfPinStateUnpinned, cfapi::CfInSyncStateInSync);
  struct {
    // The order switches between "keep", "free" and a missing "gone" folder, so the cached folder
    // is replaced several times; "gone" cannot be opened, so the check falls back to opening the
    // item by its path, which finds nothing and gives false.
    const char* path;
    bool hydrated;  // data on disk before the run
    bool make;      // a placeholder is made at path
    bool wantSettled;
    std::int64_t wantOnDisk;  // -1: not a placeholder, nothing to read
  } cases[] = {
      {"home/keep/a.bin", false, true, true, kSize},
      {"home/free/b.bin", true, true, true, 0},
      {"home/keep/missing.bin", false, false, false, -1},
      {"home/keep/c.bin", true, true, true, kSize},
      {"home/gone/d.bin", false, false, false, -1},
      {"home/free/e.bin", false, true, true, 0},
      {"home/keep/plain.txt", false, false, true, -1},
  };
  { std::ofstream(root + "/home/keep/plain.txt") << "ordinary"; }
  for (const auto& c : cases) {
    if (!c.make) continue;
    const std::string p = placeholder(c.path, c.hydrated);
    setStates(p, cfapi::CfPinStateInherit, cfapi::CfInSyncStateNotInSync);
  }
  // One cache serves the whole run, as a hydration worker would use it.
  FolderCache run;
  for (const auto& c : cases) {
    EXPECT_EQ(h->CheckHydrationInRun(pathx->NewRemotePath(std::string("/") + c.path), run),
              c.wantSettled)
        << c.path;
  }
  // Checked only after the whole run, so that an action on one file cannot hide a later check that
  // undid it.
  for (const auto& c : cases) {
    if (c.wantOnDisk < 0) continue;
    const auto info = Info(root + "/" + c.path);
    EXPECT_EQ(info.OnDiskDataSize, c.wantOnDisk) << c.path;
    EXPECT_EQ(info.InSyncState, cfapi::CfInSyncStateInSync) << c.path;
  }
}

// The pin state a folder passes on is read anew by every run, and by every single check: a
// folder unpinned after one run has its files' data freed by the next.
TEST_F(HydrationTest, AFoldersPinChangedBetweenTwoRunsIsSeenByTheSecond) {
  if (!OnDemand()) GTEST_SKIP() << "placeholders cannot be dehydrated without the on-demand hook";
  make("home/f", 0, true);
  setStates(root + "/home/f", cfapi::CfPinStatePinned, cfapi::CfInSyncStateInSync);
  const std::string a = placeholder("home/f/a.bin", false);
  const std::string b = placeholder("home/f/b.bin", false);
  for (const std::string& p : {a, b}) {
    setStates(p, cfapi::CfPinStateInherit, cfapi::CfInSyncStateNotInSync);
  }
  const auto ra = pathx->NewRemotePath("/home/f/a.bin");
  const auto rb = pathx->NewRemotePath("/home/f/b.bin");
  {
    // The scope ends the run and drops its cache, so the pin read here cannot reach the next run.
    FolderCache run;
    EXPECT_TRUE(h->CheckHydrationInRun(ra, run));
    EXPECT_TRUE(h->CheckHydrationInRun(rb, run));
  }
  EXPECT_EQ(Info(a).OnDiskDataSize, kSize);
  EXPECT_EQ(Info(b).OnDiskDataSize, kSize);

  // Only the folder's own state changes; its files still inherit.
  setStates(root + "/home/f", cfapi::CfPinStateUnpinned, cfapi::CfInSyncStateInSync);
  {
    FolderCache run;
    // A fresh run reads the folder's new pin and frees a.bin's data.
    EXPECT_TRUE(h->CheckHydrationInRun(ra, run));
  }
  EXPECT_EQ(Info(a).OnDiskDataSize, 0);
  // A single check builds its own cache and sees the change too.
  EXPECT_TRUE(h->CheckHydration(rb));
  EXPECT_EQ(Info(b).OnDiskDataSize, 0);

  // And back: pinned again, the next run fetches the data again.
  setStates(root + "/home/f", cfapi::CfPinStatePinned, cfapi::CfInSyncStateInSync);
  {
    FolderCache run;
    EXPECT_TRUE(h->CheckHydrationInRun(rb, run));
  }
  EXPECT_EQ(Info(b).OnDiskDataSize, kSize);
}

TEST_F(HydrationTest, TreeWithOneFileNotOnDisk) {
  if (!OnDemand()) GTEST_SKIP() << "placeholders are always full without the on-demand hook";
  make("home/f", 0, true);
  make("home/f/sub", 0, true);
  placeholder("home/f/a.bin", true);
  placeholder("home/f/sub/b.bin", true);
  { std::ofstream(root + "/home/f/plain.txt") << "ordinary"; }

  // No error: each placeholder is hydrated and the ordinary file counts as on disk; the same holds
  // for a single file and for a path that does not exist.
  EXPECT_FALSE(h->IsTreeHydrated(pathx->NewRemotePath("/home/f")));
  EXPECT_FALSE(h->IsTreeHydrated(pathx->NewRemotePath("/home/f/sub/b.bin")));
  EXPECT_FALSE(h->IsTreeHydrated(pathx->NewRemotePath("/home/missing")));

  // One unhydrated file below "sub" is enough for the whole tree from "/home/f" to report
  // ErrTreeNotHydrated.
  placeholder("home/f/sub/c.bin", false);
  const errorx::Error err = h->IsTreeHydrated(pathx->NewRemotePath("/home/f"));
  EXPECT_EQ(err, ErrTreeNotHydrated);
  EXPECT_EQ(err.Message(), "The tree is not fully hydrated");
  EXPECT_EQ(h->IsTreeHydrated(pathx->NewRemotePath("/home/f/sub/c.bin")), ErrTreeNotHydrated);
  // A sibling tree is not concerned.
  EXPECT_FALSE(h->IsTreeHydrated(pathx->NewRemotePath("/home/f/a.bin")));
}

TEST_F(HydrationTest, DeepTreeIsWalkedWhole) {
  if (!OnDemand()) GTEST_SKIP() << "placeholders are always full without the on-demand hook";
  std::string dir = "home";
  // Thirty nested folders, from "home/d0" down to "home/d0/…/d29", each holding one hydrated file,
  // so the walk must reach the deepest level before it can answer.
  for (int i = 0; i < 30; ++i) {
    dir += "/d" + std::to_string(i);
    make(dir, 0, true);
    placeholder(dir + "/f.bin", true);
  }
  EXPECT_FALSE(h->IsTreeHydrated(pathx->NewRemotePath("/home")));
  // Placed only at the deepest level, so the answer changes only if the walk goes all the way
  // down.
  placeholder(dir + "/last.bin", false);
  EXPECT_EQ(h->IsTreeHydrated(pathx->NewRemotePath("/home")), ErrTreeNotHydrated);
}

// Needs no on-demand hook: the context is stopped before the call, so the answer is the context's
// error rather than any file's state.
TEST_F(HydrationTest, StoppedSessionIsNoAnswer) {
  make("home/f", 0, true);
  ctx.Stop();
  const errorx::Error err = h->IsTreeHydrated(pathx->NewRemotePath("/home/f"));
  EXPECT_EQ(err, contextx::ErrCanceled);
}

}  // namespace
}  // namespace hydration
