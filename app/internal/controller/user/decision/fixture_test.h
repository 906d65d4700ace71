// Test fixture of the decision stage: a development server, a storage folder on disk, an item
// database, the real engine over the database and the cached remote tree, the decision tree and
// the worker queues on a manual clock, and a status service that records what it is told.
//
// The development server is reached through testkit::RemoteDevServer: hosted in this process on
// Linux, and natively beside the program where it cannot run (Windows programs under Wine,
// scripts/with-devserver). Where the system has no Cloud Files API (Wine has no cldapi.dll), the
// top-level folders are plain folders and the cases that make or read placeholders skip with
// the reason (DECISION_NEEDS_CLOUD_FILES); the others run the same bodies there.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/internal/controller/user/decision/handle.h"
#include "app/internal/controller/user/localfs/localfs.h"
#include "app/internal/controller/user/log_capture_test.h"
#include "app/internal/db/itemdb/itemdb.h"
#include "tools/testkit/remote.h"
#include "tools/testkit/testkit.h"
#include "x/dirx/dirx.h"

#ifdef _WIN32
// windows.h names CreateDirectoryW CreateDirectory by a macro, which would rename the method.
#undef CreateDirectory
#endif

// Skips the running case, with the reason, where the system has no Cloud Files API.
#define DECISION_NEEDS_CLOUD_FILES()                                           \
  do {                                                                         \
    if (const std::string why = testkit::NoCloudFilesReason(); !why.empty()) { \
      GTEST_SKIP() << why;                                                     \
    }                                                                          \
  } while (false)

namespace decision::testing {

namespace fs = std::filesystem;
using treesync::CommitedFlag;
using treesync::Decision;
using treesync::DecisionFlag;
using user::scopedCapture;

// Records every status report.
class recordingShell final : public shell::Shell {
 public:
  struct report {
    std::string path;
    shell::osUIStatus status = 0;
    std::optional<std::uint64_t> done;
    std::optional<std::uint64_t> total;
  };
  void HandleItem(const path::RemotePath& p) override {
    std::lock_guard lock(mu_);
    handled_.push_back(p.String());
  }
  errorx::Error UpdateOsUiStatus(const path::LocalPath& l, shell::osUIStatus status,
                                 std::optional<std::uint64_t> done,
                                 std::optional<std::uint64_t> total) override {
    std::lock_guard lock(mu_);
    reports_.push_back({l.String(), status, done, total});
    return {};
  }
  errorx::Error UpdateDirStatus(const path::LocalPath&) override { return {}; }
  std::size_t QueueLen() const override { return 0; }

  std::vector<report> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::vector<std::string> Handled() {
    std::lock_guard lock(mu_);
    return handled_;
  }

 private:
  std::mutex mu_;
  std::vector<report> reports_;       // guarded by mu_
  std::vector<std::string> handled_;  // guarded by mu_
};

// The engine, with a switch that makes its re-check fail or always agree.
class switchableProvider final : public treesync::Provider {
 public:
  enum class Mode { kEngine, kAlwaysHolds, kFails };
  explicit switchableProvider(std::shared_ptr<treesync::Provider> engine)
      : engine_(std::move(engine)) {}
  errorx::Error CheckChanges(const contextx::Sync& ctx, const std::string& p) override {
    return engine_->CheckChanges(ctx, p);
  }
  errorx::Result<bool> CheckDecision(const contextx::Sync& ctx, const Decision& d) override {
    checks.fetch_add(1);
    switch (mode.load()) {
      case Mode::kAlwaysHolds:
        return true;
      case Mode::kFails:
        return errorx::Fail(errorx::New("engine unavailable"));
      case Mode::kEngine:
        break;
    }
    return engine_->CheckDecision(ctx, d);
  }
  // Counted per decision, as CheckDecision is; the engine checks them together.
  std::vector<errorx::Result<bool>> CheckDecisions(const contextx::Sync& ctx,
                                                   std::span<const Decision> ds) override {
    if (mode.load() != Mode::kEngine) return Provider::CheckDecisions(ctx, ds);
    checks.fetch_add(static_cast<int>(ds.size()));
    return engine_->CheckDecisions(ctx, ds);
  }
  errorx::Error DoInitialSync(const contextx::Sync& ctx) override {
    return engine_->DoInitialSync(ctx);
  }
  std::atomic<Mode> mode{Mode::kEngine};
  std::atomic<int> checks{0};

 private:
  std::shared_ptr<treesync::Provider> engine_;
};

// What became of a decision after an attempt.
enum class Fate { kCleared, kDropped, kRetried, kUnknown };

inline const char* FateName(Fate f) {
  switch (f) {
    case Fate::kCleared:
      return "cleared";
    case Fate::kDropped:
      return "dropped";
    case Fate::kRetried:
      return "retried";
    case Fate::kUnknown:
      break;
  }
  return "unknown";
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  std::string text(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

inline void WriteFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

class DecisionTest : public ::testing::Test {
 public:
  static constexpr const char* kUser = "user-1";

  void SetUp() override {
    if (!testkit::RemoteDevServer::Available()) {
      GTEST_SKIP() << "no development server beside this program (scripts/with-devserver)";
    }
    auto server = testkit::RemoteDevServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    api_ = std::shared_ptr<api::Handle>(
        api::New({.host = server_->Host(),
                  .getAccessToken = [token = server_->Token()](const contextx::Sync&, bool)
                      -> errorx::Result<std::string> { return token; },
                  .client = server_->NewClient()}));

    root_ = (tmp_.Path() / "drive").string();
    fs::create_directories(root_);
    auto db = itemdb::NewUserDB(kUser, (tmp_.Path() / kUser).string());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    // The top-level folders as the first synchronisation leaves them: placeholders, or plain
    // folders where there are none (the cases that run there never read their state).
    const bool placeholders = testkit::NoCloudFilesReason().empty();
    for (const char* top : {"/home", "/shares", "/trash"}) {
      if (placeholders) {
        PlaceholderDir(top);
      } else {
        fs::create_directories(Local(top));
      }
      Commit(top, "");
    }

    pathx_ = std::shared_ptr<path::Path>(path::New(kUser, root_));
    pathx_->SetShell(shell_);
    tree_ = decision_storage::New(mctx(), kUser);
    localQueue_ =
        queuex::NewQueue<std::string, Decision>(mctx(), {.Delay = std::chrono::seconds(1)});
    uploadQueue_ =
        queuex::NewQueue<std::string, Decision>(mctx(), {.Delay = std::chrono::seconds(1)});
    checkChanges_ = queuex::NewQueue<std::string, std::string>(rctx(), {});
    remoteChanges_ = queuex::NewQueue<std::string, std::string>(rctx(), {});
  }

  void TearDown() override {
    mc_.Stop();
    rc_.Stop();
    if (db_) {
      EXPECT_TRUE(db_->Close().has_value());
    }
  }

  const contextx::Sync& mctx() const { return mc_.Ctx(); }
  const contextx::Sync& rctx() const { return rc_.Ctx(); }

  fs::path Local(std::string_view rel) const {
    std::string r(rel);
    while (!r.empty() && r.front() == '/') r.erase(0, 1);
    // In the system's own separators, as the stage names local paths.
    return fs::path(root_) / fs::path(r).make_preferred();
  }

  // ---- The server ----
  void RemoteDir(const std::string& p) {
    auto r = api_->CreateDirectory(rctx(), p);
    ASSERT_TRUE(r) << p << ": " << r.error().Message();
  }
  // Uploads content to p and returns the server's etag.
  std::string RemoteFile(const std::string& p, std::string_view content) {
    const fs::path staged = tmp_.Path() / "staged";
    WriteFile(staged, content);
    auto f = api::OpenFile(staged.string());
    EXPECT_TRUE(f) << f.error().Message();
    if (!f) return {};
    auto etag = api_->UploadFile(rctx(), p, **f, nullptr);
    EXPECT_TRUE(etag) << p << ": " << etag.error().Message();
    return etag.value_or("");
  }
  bool RemoteExists(const std::string& p) { return api_->GetMetadata(rctx(), p).has_value(); }
  // Requests the server saw for p or anything below it.
  int RequestsFor(const std::string& p) {
    auto journal = server_->Journal();
    EXPECT_TRUE(journal) << journal.error().Message();
    if (!journal) return -1;
    int n = 0;
    for (const auto& e : *journal) {
      if (e.path == p || e.path.starts_with(p + "/")) ++n;
    }
    return n;
  }

  // A folder placeholder at p, as a download of the folder leaves it (pinned).
  void PlaceholderDir(const std::string& p) {
    const fs::path l = Local(p);
    cfapi::CfPlaceholderCreateInfos e(1);
    e[0].RelativeFileName = l.filename().string();
    e[0].FsMetadata.BasicInfo.FileAttributes = cfapi::FileAttributeDirectory;
    e[0].FileIdentity = cfapi::Bytes(p.begin(), p.end());
    e[0].Flags = cfapi::CfPlaceholderCreateFlagMarkInSync |
                 cfapi::CfPlaceholderCreateFlagDisableOnDemandPopulation;
    auto res = cfapi::CfCreatePlaceholders(l.parent_path().string(), e, 0);
    ASSERT_FALSE(res.Err) << p << ": " << res.Err.Message();
    auto h = cfapi::CfOpenFileWithOplock(l.string(), cfapi::CfOpenFileFlagWriteAccess);
    ASSERT_TRUE(h) << h.error().Message();
    ASSERT_FALSE(cfapi::CfSetPinState(h->Get(), cfapi::CfPinStatePinned, 0));
  }

  // ---- The item database ----
  // Records the item on disk at p (its kind, size and time) with etag and flag.
  void Commit(const std::string& p, std::string etag,
              CommitedFlag flag = CommitedFlag::CommitedYes) {
    auto info = dirx::Stat(Local(p).string());
    ASSERT_TRUE(info) << p << ": " << info.error().Message();
    model::FileSystemItem it;
    it.Dir = info->Dir;
    it.Name = fs::path(p).filename().string();
    it.Size = info->Size;
    it.SetModifiedAt(model::Timestamp::FromTimePoint(info->ModTime));
    it.Etag = std::move(etag);
    it.Commited = flag;
    auto r = db_->CreateFileSystemItem(p, std::move(it));
    ASSERT_TRUE(r) << p << ": " << r.error().Message();
  }
  std::optional<model::FileSystemItem> Record(const std::string& p) {
    auto r = db_->GetFileSystemItem(p);
    if (!r) return std::nullopt;
    return *r;
  }

  // ---- The stage ----
  // Starts the cached remote tree (which reads the server once before it answers), the engine
  // and the stage. Arrange the server before.
  void Start() {
    rfs_ = remotefs::New(rctx(), api_, remoteChanges_, kUser, nullptr,
                         (tmp_.Path() / (std::string(kUser) + "-remote")).string());
    auto lfs = std::shared_ptr<localfs::LocalFS>(
        localfs::New(rctx(), {.db = db_.get(), .pathx = pathx_.get(), .sub = kUser}));
    auto engine = treesync::NewProvider(
        lfs, rfs_,
        [this](const contextx::Sync&, Decision d) {
          std::lock_guard lock(mu_);
          decided_.push_back(std::move(d));
          return errorx::Error{};
        },
        true, true);
    provider_ = std::make_shared<switchableProvider>(std::move(engine));
    // The first refresh is over once the tree answers; what it reported is old news.
    ASSERT_TRUE(rfs_->GetChildren("/"));
    while (remoteChanges_->Len() > 0) remoteChanges_->Out().Recv();
    stage_ = std::make_shared<handle>(Options{
        .sub = kUser,
        .areHomeItemsPinnedByDefault = [this] { return homePinned_.load(); },
        .cancelDownload =
            [this](const path::LocalPath& l) {
              std::lock_guard lock(mu_);
              cancelled_.push_back(l.String());
            },
        .api = api_,
        .pathx = pathx_,
        .rfs = rfs_,
        .shell = shell_,
        .udb = db_.get(),
        .syncProvider = provider_,
        .checkChangesQueue = checkChanges_,
        .decisionQueue = tree_,
        .hydrationChecks = nullptr,
        .localDecisionQueue = localQueue_,
        .uploadQueue = uploadQueue_,
    });
  }

  // Waits until the cached remote tree has taken in a change of folder's listing.
  void AwaitRemoteChange(const std::string& folder) {
    clockx::Timer limit = clockx::Real().NewTimer(std::chrono::seconds(10));
    for (;;) {
      queuex::ItemPtr<std::string, std::string> item;
      if (chanx::Select({chanx::Recv(remoteChanges_->Out(), &item), chanx::Recv(limit.C())}) != 0) {
        ADD_FAILURE() << "the remote tree saw no change of " << folder;
        return;
      }
      if (item->Value() == folder) return;
    }
  }

  // The engine's decision for p after a check of folder.
  std::optional<Decision> Decide(const std::string& folder, const std::string& p) {
    {
      std::lock_guard lock(mu_);
      decided_.clear();
    }
    if (auto err = provider_->CheckChanges(rctx(), folder)) {
      ADD_FAILURE() << err.Message();
      return std::nullopt;
    }
    std::lock_guard lock(mu_);
    for (const auto& d : decided_) {
      if (d.RelativePath == p) return d;
    }
    return std::nullopt;
  }

  // Puts d into the tree with a witness decision below it, hands d out and routes it.
  void Hand(const Decision& d) {
    ASSERT_FALSE(tree_->Add(mctx(), d));
    ASSERT_FALSE(tree_->Add(mctx(), Witness(d)));
    auto next = tree_->GetNext(mctx());
    ASSERT_TRUE(next) << next.error().Message();
    ASSERT_EQ(*next, d);
    stage_->HandleDecision(mctx(), d);
  }

  // The item that the routing or a failed attempt put on q, one delay later; null (and a
  // failure) when nothing comes.
  DecisionItem Take(DecisionQueue& q) {
    mc_.Clock().Advance(std::chrono::seconds(1));
    DecisionItem item;
    clockx::Timer limit = clockx::Real().NewTimer(std::chrono::seconds(10));
    if (chanx::Select({chanx::Recv(q.Out(), &item), chanx::Recv(limit.C())}) != 0) {
      ADD_FAILURE() << "nothing on the queue";
      return nullptr;
    }
    return item;
  }

  // One attempt at d from the tree to its fate. A cleared decision's witness is dropped
  // afterwards, so that the tree is empty again.
  Fate Run(const Decision& d) {
    Hand(d);
    if (HasFatalFailure()) return Fate::kUnknown;
    auto& q = d.Flag == DecisionFlag::DecisionUploadLocal ? *uploadQueue_ : *localQueue_;
    auto item = Take(q);
    if (!item) return Fate::kUnknown;
    if (d.Flag == DecisionFlag::DecisionUploadLocal) {
      stage_->HandleDecisionUploadLocal(mctx(), item);
    } else {
      stage_->HandleDecisionNotUpload(mctx(), item);
    }
    const Fate f = FateNow(d);
    if (f == Fate::kCleared) {
      EXPECT_FALSE(tree_->Failed(mctx(), Witness(d)));
    }
    return f;
  }

  static Decision Witness(const Decision& d) {
    return Decision{.RelativePath = d.RelativePath + "/witness",
                    .Flag = DecisionFlag::DecisionDownloadRemote,
                    .RemoteValidEtag = "w",
                    .RemoteIsDir = false,
                    .Why = {}};
  }

  // Cleared: only the witness is left (before Run drops it). Dropped: the witness went with it.
  // Retried: the item is back on its queue and the decision still handed out.
  Fate FateNow(const Decision& d) {
    const auto& q = d.Flag == DecisionFlag::DecisionUploadLocal ? uploadQueue_ : localQueue_;
    if (q->Len() == 1 && tree_->Length() == 2) return Fate::kRetried;
    if (q->Len() == 0 && tree_->Length() == 1) return Fate::kCleared;
    if (q->Len() == 0 && tree_->Length() == 0) return Fate::kDropped;
    return Fate::kUnknown;
  }

  testkit::TempDir tmp_{"decision"};
  testkit::ManualContext mc_;
  testkit::RootContext rc_;
  std::unique_ptr<testkit::RemoteDevServer> server_;
  std::shared_ptr<api::Handle> api_;
  std::string root_;
  std::unique_ptr<idb::DB> db_;
  std::shared_ptr<path::Path> pathx_;
  std::shared_ptr<recordingShell> shell_ = std::make_shared<recordingShell>();
  std::shared_ptr<decision_storage::Handle> tree_;
  std::shared_ptr<DecisionQueue> localQueue_;
  std::shared_ptr<DecisionQueue> uploadQueue_;
  std::shared_ptr<StringQueue> checkChanges_;
  std::shared_ptr<StringQueue> remoteChanges_;
  std::shared_ptr<remotefs::Handle> rfs_;
  std::shared_ptr<switchableProvider> provider_;
  std::shared_ptr<handle> stage_;
  std::atomic<bool> homePinned_{true};
  std::mutex mu_;
  std::vector<Decision> decided_;       // guarded by mu_
  std::vector<std::string> cancelled_;  // guarded by mu_
};

}  // namespace decision::testing
