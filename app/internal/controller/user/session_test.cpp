// Whole sessions against the development server, on a temporary home folder: what a start sets
// up, what a stop takes down, and what a failed start leaves behind.
#include "app/internal/controller/user/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/internal/controller/user/log_capture_test.h"
#include "app/internal/db/itemdb/itemdb.h"
#include "tools/devserver/seed.h"
#include "tools/synctest/agreement.h"
#include "tools/testkit/server.h"
#include "tools/testkit/testkit.h"
#include "x/fdx/fdx.h"
#include "x/windowsx/cfapi/rename_linux.h"

namespace user {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kUser = "5b3c0d2e-8f1a-4c6b-9e7d-2a1f0c9b8e47";

// The latest figures the session reported, as a front end would keep them.
class frontRecorder final : public frontnotify::Handle {
 public:
  void NotifyProgressBuildingCache(std::int64_t current, std::int64_t) override { cache = current; }
  void NotifyProgressCheckingChanges(std::int64_t current, std::int64_t) override {
    checking = current;
  }
  void NotifyProgressMigratingDB(std::int64_t, std::int64_t) override {}
  void NotifyTotalSyncRemainingItems(std::int64_t total) override { remaining = total; }

  std::atomic<std::int64_t> cache{-1};
  std::atomic<std::int64_t> checking{-1};
  std::atomic<std::int64_t> remaining{-1};
};

// The system's hooks, with every call written down and single steps replaced where a test says.
class recordingHooks final : public OsHooks {
 public:
  errorx::Error InitializeCom() override {
    note("InitializeCom");
    return real_->InitializeCom();
  }
  void UninitializeCom() override {
    note("UninitializeCom");
    real_->UninitializeCom();
  }
  errorx::Error CreateUserCloudProvider(std::string_view authId,
                                        std::string_view storagePath) override {
    note("CreateUserCloudProvider " + std::string(storagePath));
    return real_->CreateUserCloudProvider(authId, storagePath);
  }
  std::vector<errorx::Error> DeleteUserCloudProvider(std::string_view authId) override {
    note("DeleteUserCloudProvider");
    if (deleteFailures) return *deleteFailures;
    return real_->DeleteUserCloudProvider(authId);
  }
  void ShowFileExplorer(const std::string& folder) override { note("ShowFileExplorer " + folder); }
  errorx::Result<cfapi::Guid> NewProviderId() override {
    note("NewProviderId");
    return real_->NewProviderId();
  }
  errorx::Error RegisterSyncRoot(const std::string& path, std::uint32_t flags,
                                 const cfapi::CfSyncRegistration& reg,
                                 const cfapi::CfSyncPolicies& policies) override {
    note("RegisterSyncRoot " + path);
    registration = reg;
    registerFlags = flags;
    if (registerFailure) return registerFailure;
    return real_->RegisterSyncRoot(path, flags, reg, policies);
  }
  errorx::Result<cfapi::CfConnectionKey> ConnectSyncRoot(
      const std::string& path, const cfapi::CfCallbackRegistration& callbacks,
      std::uint32_t flags) override {
    note("ConnectSyncRoot " + path);
    connectFlags = flags;
    cfapi::CfCallbackRegistration wrapped = callbacks;
    if (onFetch) {
      wrapped.FetchData = [this, inner = callbacks.FetchData](
                              const cfapi::CfCallbackInfo* info,
                              const cfapi::CfCallbackParametersFetchData* params) {
        inner(info, params);
        onFetch();
      };
    }
    return real_->ConnectSyncRoot(path, wrapped, flags);
  }
  cfapi::OnDemandStatus OnDemand(cfapi::CfConnectionKey key) override {
    const cfapi::OnDemandStatus s = real_->OnDemand(key);
    onDemand = s.Available;
    return s;
  }
  errorx::Error DisconnectSyncRoot(cfapi::CfConnectionKey key) override {
    note("DisconnectSyncRoot");
    return real_->DisconnectSyncRoot(key);
  }
  errorx::Error SetRootAsIndexed(const std::string& folder) override {
    note("SetRootAsIndexed " + folder);
    return real_->SetRootAsIndexed(folder);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls whose text starts with prefix.
  std::vector<std::string> callsOf(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }

  errorx::Error registerFailure{};
  std::optional<std::vector<errorx::Error>> deleteFailures{};  // set: returned instead
  std::function<void()> onFetch{};  // after each fetch callback has returned
  cfapi::CfSyncRegistration registration{};
  std::uint32_t registerFlags = 0;
  std::uint32_t connectFlags = 0;
  std::atomic<bool> onDemand{false};

 private:
  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  std::shared_ptr<OsHooks> real_ = SystemHooks();
  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client's profile, file manager settings and layer state all live below the test's
    // own home folder.
    ::setenv("HOME", home_.Path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home_.Join(".config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", home_.Join(".state").c_str(), 1);
    auto s = testkit::DevServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }

  void TearDown() override {
    stopUser();
    root_.Stop();
    // A connected root is a mount of its own; a failed test must not leave it behind.
    for (const fs::path& r : {DefaultRoot(), home_ / "custom" / "drive", home_ / "other"}) {
      while (::umount2(r.c_str(), MNT_DETACH) == 0) {
      }
    }
  }

  void Plant(const devserver::Seed& seed) {
    ASSERT_FALSE(devserver::Plant(server_->Server().storage(), seed));
  }

  NewOptions Options() {
    return {.server = {.host = server_->Host(),
                       .caFile = server_->CaFile(),
                       .getAccessToken = server_->TokenSource()},
            .os = hooks_};
  }

  // Starts the session of kUser on a fresh child context of the test's root.
  errorx::Result<std::shared_ptr<handle>> Start(const UserAddOptions* options = nullptr) {
    std::tie(userCtx_, stopUser_) = root_.Ctx().WithCancel();
    return New(userCtx_, std::string(kUser), front_, options, Options());
  }

  // Removes the user: cancels its context and waits for everything of the session.
  void stopUser() {
    if (stopUser_) stopUser_();
    stopUser_ = nullptr;
  }

  // Waits until the session has been idle (nothing checked, nothing queued) for 3 s in a row,
  // which outlasts the 2 s that file-system events wait before they are handled.
  ::testing::AssertionResult WaitSettled(const handle& h, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto idleSince = std::chrono::steady_clock::time_point::max();
    while (std::chrono::steady_clock::now() < end) {
      const auto now = std::chrono::steady_clock::now();
      if (!h.GetActivity().Idle()) {
        idleSince = std::chrono::steady_clock::time_point::max();
      } else if (idleSince == std::chrono::steady_clock::time_point::max()) {
        idleSince = now;
      } else if (now - idleSince >= 3s) {
        return ::testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure()
           << "the session did not settle within " << limit.count() << " s";
  }

  fs::path DataPath() const { return home_ / "Vantoro-Drive" / kUser; }
  fs::path DefaultRoot() const { return home_ / "Vantoro-Drive" / kUser; }

  // The item database, opened after the session has closed it.
  std::unique_ptr<idb::DB> OpenDB() {
    auto db = itemdb::NewUserDB(kUser, DataPath().string());
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  // Local tree, remote tree and item database; the session must have stopped.
  std::vector<std::string> Disagreements(const fs::path& root, const synctest::Rules& rules = {}) {
    std::vector<std::string> out;
    auto local = synctest::ReadLocalTree(root.string());
    auto files = api::New(server_->ApiOptions());
    auto remote = synctest::ReadRemoteTree(root_.Ctx(), *files);
    auto db = OpenDB();
    if (!local || !remote || !db) return {"a side could not be read"};
    auto recorded = synctest::ReadDatabaseTree(*db);
    if (!recorded) return {"the database could not be read: " + recorded.error().Message()};
    return synctest::Disagreements(*local, *remote, *recorded, rules);
  }

  testkit::TempDir home_{"sessionhome"};
  std::unique_ptr<testkit::DevServer> server_;
  testkit::RootContext root_;
  contextx::Sync userCtx_;
  contextx::StopFunc stopUser_;
  std::shared_ptr<frontRecorder> front_ = std::make_shared<frontRecorder>();
  std::shared_ptr<recordingHooks> hooks_ = std::make_shared<recordingHooks>();
};

std::string joined(const std::vector<std::string>& lines) {
  std::ostringstream out;
  for (const auto& l : lines) out << l << "\n";
  return out.str();
}

TEST_F(SessionTest, SyncsAPlantedDriveAndStopsWithAllThreeSidesInAgreement) {
  devserver::Seed seed;
  seed.folders = {"/home/docs", "/home/docs/deep", "/home/empty"};
  seed.files = {{"/home/a.txt", "alpha"},
                {"/home/docs/b.txt", std::string(300000, 'b')},
                {"/home/docs/deep/c.txt", "gamma"},
                {"/home/zero.txt", ""}};
  seed.shares = {
      {.id = "s1", .name = "Shared folder", .folder = true, .readOnly = false, .content = ""}};
  seed.trashed = {"/home/docs/old.txt"};
  seed.files.push_back({"/home/docs/old.txt", "old"});
  Plant(seed);

  auto session = Start();
  ASSERT_TRUE(session) << session.error().Message();
  ASSERT_TRUE(WaitSettled(**session));
  EXPECT_TRUE((*session)->GetActivity().initialSyncDone);
  EXPECT_EQ((*session)->Info().storagePath, DefaultRoot().string());
  EXPECT_GE(front_->cache.load(), 1) << "the cache's progress reaches the front end";
  EXPECT_EQ(front_->remaining.load(), 0) << "the tree's length is reported once a second";
  stopUser();

  EXPECT_EQ(joined(Disagreements(DefaultRoot())), "");
  // The stop saved the remote tree for the next start.
  EXPECT_TRUE(fs::exists(DataPath().string() + "-cache.json"));
  // Registered once, connected once, disconnected once, COM undone last of the platform steps.
  const auto calls = hooks_->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front(), "InitializeCom");
  EXPECT_EQ(calls.back(), "UninitializeCom");
  EXPECT_EQ(hooks_->callsOf("DisconnectSyncRoot").size(), 1u);
  EXPECT_EQ(hooks_->registration.ProviderName, "Vantoro");
  EXPECT_EQ(hooks_->registration.ProviderVersion, "v1.0.0");
  EXPECT_EQ(hooks_->registerFlags, cfapi::CfRegisterFlagUpdate);
  EXPECT_EQ(hooks_->connectFlags,
            cfapi::CfConnectFlagRequireProcessInfo | cfapi::CfConnectFlagRequireFullFilePath);
}

TEST_F(SessionTest, FirstSignInOptionsAreStoredAndLaterStartsIgnoreThem) {
  devserver::Seed seed;
  seed.folders = {"/home/docs"};
  seed.files = {{"/home/docs/a.txt", "alpha"}};
  Plant(seed);
  const std::string custom = home_.Join("custom/drive");
  const UserAddOptions first{.StoragePath = custom, .HomeItemsPinnedByDefault = false};
  {
    auto session = Start(&first);
    ASSERT_TRUE(session) << session.error().Message();
    EXPECT_EQ((*session)->Info().storagePath, custom);
    EXPECT_EQ((*session)->Info().mountPath, DefaultRoot().string());
    ASSERT_TRUE(WaitSettled(**session));
    stopUser();
  }
  // The new folder was shown once; the sync root and the file manager entry are the custom one.
  EXPECT_EQ(hooks_->callsOf("ShowFileExplorer"),
            std::vector<std::string>{"ShowFileExplorer " + custom});
  EXPECT_EQ(hooks_->callsOf("RegisterSyncRoot"),
            std::vector<std::string>{"RegisterSyncRoot " + custom});
  EXPECT_EQ(hooks_->callsOf("CreateUserCloudProvider"),
            std::vector<std::string>{"CreateUserCloudProvider " + custom});
  EXPECT_EQ(joined(Disagreements(custom)), "");
  // "/home" follows the option, unless files on demand are unavailable: then all stays local.
  {
    auto h = cfapi::OpenFileForCfGetPlaceholderInfo(custom + "/home");
    ASSERT_TRUE(h) << h.error().Message();
    auto info = cfapi::CfGetPlaceholderInfo(h->Get());
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->PinState,
              hooks_->onDemand ? cfapi::CfPinStateUnpinned : cfapi::CfPinStatePinned);
  }
  {
    auto db = OpenDB();
    ASSERT_TRUE(db);
    auto stored = db->GetUserStoragePath();
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, custom);
    auto pinned = db->UserOptionHomeItemsPinnedByDefaultIs();
    ASSERT_TRUE(pinned);
    EXPECT_FALSE(*pinned);
    ASSERT_TRUE(db->Close());
  }

  // A later start with other options: the stored ones apply, nothing is shown again.
  const UserAddOptions later{.StoragePath = home_.Join("other"), .HomeItemsPinnedByDefault = true};
  auto session = Start(&later);
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ((*session)->Info().storagePath, custom);
  stopUser();
  EXPECT_EQ(hooks_->callsOf("ShowFileExplorer").size(), 1u);
  EXPECT_FALSE(fs::exists(home_ / "other"));
  auto db = OpenDB();
  ASSERT_TRUE(db);
  auto pinned = db->UserOptionHomeItemsPinnedByDefaultIs();
  ASSERT_TRUE(pinned);
  EXPECT_FALSE(*pinned);
}

TEST_F(SessionTest, ARenameInTheSyncRootIsMovedOnTheServer) {
  devserver::Seed seed;
  seed.folders = {"/home/docs", "/home/other"};
  seed.files = {{"/home/docs/a.txt", "alpha"}};
  Plant(seed);
  auto session = Start();
  ASSERT_TRUE(session) << session.error().Message();
  ASSERT_TRUE(WaitSettled(**session));
  server_->Server().journal().Clear();

  const fs::path root = DefaultRoot();
  auto status = cfapi::linux_layer::RenameThroughLayer((root / "home/docs/a.txt").string(),
                                                       (root / "home/other/b.txt").string());
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, cfapi::StatusSuccess);
  ASSERT_TRUE(WaitSettled(**session));
  stopUser();

  // One move on the server, neither a deletion nor a new upload.
  std::vector<std::string> changes;
  for (const auto& e : server_->Server().journal().Entries()) {
    if (e.method != "GET") changes.push_back(e.method + " " + e.path);
  }
  EXPECT_EQ(changes, std::vector<std::string>{"PATCH /home/docs/a.txt"});
  // A renamed placeholder keeps the identity it was made with.
  EXPECT_EQ(joined(Disagreements(root, {.requireIdentity = false})), "");
  auto files = api::New(server_->ApiOptions());
  EXPECT_TRUE(files->GetMetadata(root_.Ctx(), "/home/other/b.txt"));
  EXPECT_FALSE(files->GetMetadata(root_.Ctx(), "/home/docs/a.txt"));
}

// Another program's edit that changes a file's attributes along with its content, and a new
// file made, given attributes and written in one go, reach the server like any other change.
TEST_F(SessionTest, ChangesThatAlsoSetAttributesAreUploaded) {
  devserver::Seed seed;
  seed.folders = {"/home/docs"};
  seed.files = {{"/home/docs/a.txt", "alpha"}};
  Plant(seed);
  auto session = Start();
  ASSERT_TRUE(session) << session.error().Message();
  ASSERT_TRUE(WaitSettled(**session));

  const fs::path root = DefaultRoot();
  fs::permissions(root / "home/docs/a.txt", fs::perms::owner_exec, fs::perm_options::add);
  std::ofstream(root / "home/docs/a.txt", std::ios::binary | std::ios::trunc) << "edited";
  {
    const fs::path made = root / "home/docs/made.txt";
    fdx::Fd fd(::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::fchmod(fd.Get(), 0600), 0);
    ASSERT_EQ(::write(fd.Get(), "made", 4), 4);
  }
  ASSERT_TRUE(WaitSettled(**session));
  stopUser();

  // Files are compared by their content's digest: both sides hold what the other program wrote.
  EXPECT_EQ(joined(Disagreements(root)), "");
}

TEST_F(SessionTest, DefaultFolderThatExistsIsNotShownAndNoOptionsStoreNothing) {
  fs::create_directories(DefaultRoot());
  auto session = Start();
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ((*session)->Info().storagePath, DefaultRoot().string());
  stopUser();
  EXPECT_TRUE(hooks_->callsOf("ShowFileExplorer").empty());
  auto db = OpenDB();
  ASSERT_TRUE(db);
  EXPECT_TRUE(errorx::Is(db->GetUserStoragePath().error(), idb::ErrNotFound));
  EXPECT_TRUE(errorx::Is(db->UserOptionHomeItemsPinnedByDefaultIs().error(), idb::ErrNotFound));
}

TEST_F(SessionTest, FailedRegistrationReturnsTheWrappedErrorAndUndoesTheSetup) {
  scopedCapture logs;
  const errorx::Error refused = errorx::Sentinel("registration refused");
  hooks_->registerFailure = refused;

  auto session = Start();
  ASSERT_FALSE(session);
  EXPECT_TRUE(errorx::Is(session.error(), refused));
  EXPECT_EQ(session.error().Message(),
            "error running post storage hook: error registering sync root: registration refused");
  // The caller cancels the user's context after a failed start; nothing is left to wait for.
  stopUser();

  // COM was set up and undone, the root never connected, and nothing after it was made.
  const std::vector<std::string> want = {"InitializeCom",
                                         "CreateUserCloudProvider " + DefaultRoot().string(),
                                         "ShowFileExplorer " + DefaultRoot().string(),
                                         "NewProviderId",
                                         "RegisterSyncRoot " + DefaultRoot().string(),
                                         "UninitializeCom"};
  EXPECT_EQ(hooks_->calls(), want);
  EXPECT_EQ(logs->containing("Error starting backend").size(), 1u);
  EXPECT_TRUE(logs->containing("Starting decision watcher").empty());
  EXPECT_FALSE(fs::exists(DataPath().string() + "-cache.json"));
  // The database was closed: it opens at once.
  auto db = itemdb::NewUserDB(kUser, DataPath().string());
  ASSERT_TRUE(db) << db.error().Message();
}

TEST_F(SessionTest, RemovingTheUserWaitsForTheRunningDownload) {
  devserver::Seed seed;
  seed.files = {{"/home/big.bin", std::string(1 << 20, 'x')}};
  Plant(seed);
  // The server holds the file's download until it stops: only a cancellation ends it.
  server_->Server().faults().DelayNext("/home/big.bin", 600s);
  auto fetched = chanx::Chan<chanx::Unit>::Make(1);
  hooks_->onFetch = [fetched] { fetched.TrySend({}); };

  auto session = Start();
  ASSERT_TRUE(session) << session.error().Message();
  // "/home" is pinned by default, so the file is fetched whether or not it is read.
  ASSERT_TRUE(fetched.Recv());
  EXPECT_EQ((*session)->DownloadsInProgress(), 1u);

  const auto before = std::chrono::steady_clock::now();
  stopUser();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s) << "the download was not cancelled";
  EXPECT_EQ((*session)->DownloadsInProgress(), 0u) << "the session ended before its download";
}

TEST(UnregisterUserStorageTest, ListsEveryFailureOnALineOfItsOwn) {
  struct Case {
    const char* name;
    std::vector<errorx::Error> failures;
    std::string want;  // empty: no error
  };
  const std::vector<Case> cases = {
      {"NothingFailed", {}, ""},
      {"OneFailed",
       {errorx::New("HKCU\\Software\\A:access denied")},
       "HKCU\\Software\\A:access denied\n"},
      {"TwoFailed",
       {errorx::New("HKCU\\Software\\A:access denied"), errorx::New("HKLM\\Software\\B:busy")},
       "HKCU\\Software\\A:access denied\nHKLM\\Software\\B:busy\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recordingHooks os;
    os.deleteFailures = c.failures;
    const errorx::Error err = UnregisterUserStorage(kUser, os);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

TEST_F(SessionTest, UnregisterUserStorageTakesTheFolderOutOfTheFileManager) {
  auto session = Start();
  ASSERT_TRUE(session) << session.error().Message();
  stopUser();
  const fs::path bookmarks = home_ / ".config" / "gtk-3.0" / "bookmarks";
  auto read = [&] {
    std::ifstream in(bookmarks);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  EXPECT_NE(read().find(DefaultRoot().string()), std::string::npos);
  EXPECT_FALSE(UnregisterUserStorage(kUser));
  EXPECT_EQ(read().find(DefaultRoot().string()), std::string::npos);
}

}  // namespace
}  // namespace user
