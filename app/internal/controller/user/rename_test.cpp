// Renames inside a connected sync root of the Linux cloud files layer: acknowledged or refused
// before they happen, then carried over to the development server and the item database, or
// undone on disk.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/internal/api/api.h"
#include "app/internal/controller/user/discover/discover.h"
#include "app/internal/controller/user/hydration/hydration.h"
#include "app/internal/controller/user/log_capture_test.h"
#include "app/internal/controller/user/remotefs/remotefs.h"
#include "app/internal/controller/user/user.h"
#include "app/internal/db/itemdb/itemdb.h"
#include "tools/synctest/agreement.h"
#include "tools/testkit/server.h"
#include "tools/testkit/testkit.h"
#include "x/dirx/dirx.h"
#include "x/windowsx/cfapi/layer_test_fixture_linux.h"
#include "x/windowsx/cfapi/rename_linux.h"

namespace user {
namespace {

namespace fs = std::filesystem;
using treesync::CommitedFlag;

constexpr const char* kUser = "u1";

// The cached remote tree as renames see it: only whether the server is reachable, switched by
// the test.
class onlineSwitch final : public remotefs::Handle {
 public:
  errorx::Result<treesync::RemoteItems> GetChildren(const std::string& p) override {
    return errorx::Fail(errorx::New("item " + p + " not found"));
  }
  errorx::Result<api::FolderChild> GetChild(const path::RemotePath& p) override {
    return errorx::Fail(errorx::New("item " + p.String() + " not found"));
  }
  bool IsOnline() const override { return online.load(); }
  std::atomic<bool> online{true};
};

// File-system event handling as renames see it: pause and start requests, counted; pausing can
// be made to fail as it does when the hand-over times out.
class eventSwitch final : public discover::Handle {
 public:
  errorx::Error Walk(const contextx::Sync&, const path::RemotePath&) override { return {}; }
  errorx::Error Pause(const contextx::Sync&) override {
    paused.fetch_add(1);
    if (failPause.load()) return contextx::ErrDeadlineExceeded;
    return {};
  }
  errorx::Error Start(const contextx::Sync&) override {
    started.fetch_add(1);
    return {};
  }
  std::atomic<int> paused{0};
  std::atomic<int> started{0};
  std::atomic<bool> failPause{false};
};

devserver::NewShare share(const std::string& id) {
  devserver::NewShare s;
  s.id = id;
  s.name = id;
  s.folder = true;
  return s;
}

class RenameTest : public cfapi::testing_linux::LinuxLayerTest {
 protected:
  cfapi::CfCallbackRegistration Callbacks() override {
    cfapi::CfCallbackRegistration r;
    r.FetchData = [this](const cfapi::CfCallbackInfo* i,
                         const cfapi::CfCallbackParametersFetchData* p) {
      session->fetchDataCallback(i, p);
    };
    r.CancelFetchData = [this](const cfapi::CfCallbackInfo* i,
                               const cfapi::CfCallbackParametersCancel* p) {
      session->cancelFetchDataCallback(i, p);
    };
    r.NotifyRename = [this](const cfapi::CfCallbackInfo* i,
                            const cfapi::CfCallbackParametersNotifyRename* p) {
      session->notifyRenameCallback(i, p);
    };
    r.NotifyRenameCompletion = [this](const cfapi::CfCallbackInfo* i,
                                      const cfapi::CfCallbackParametersNotifyRenameCompletion* p) {
      session->notifyRenameCompletionCallback(i, p);
      completions.Send({});
    };
    return r;
  }

  void SetUp() override {
    auto s = testkit::DevServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    api = api::New(server->ApiOptions());
    LinuxLayerTest::SetUp();
    if (HasFatalFailure()) return;
    auto opened = itemdb::NewUserDB(kUser, tmp.Join(std::string(kUser) + ".db"));
    ASSERT_TRUE(opened) << opened.error().Message();
    db = std::shared_ptr<idb::DB>(std::move(*opened));
    pathx = path::New(kUser, root);
    handle::Parts parts{
        .ctx = ctx.Ctx(),
        .info = {.authId = kUser, .mountPath = root, .storagePath = root},
        .path = pathx,
        .api = api,
    };
    parts.db = db;
    parts.remote = remote;
    parts.discovery = events;
    parts.hydration = hydration::New({.ctx = ctx.Ctx(), .pathx = pathx, .sub = kUser});
    session = std::make_unique<handle>(std::move(parts));
    for (const char* top : {"/home", "/shares", "/trash"}) folder(top, false);
  }

  void TearDown() override {
    ctx.Stop();
    LinuxLayerTest::TearDown();
    if (db) {
      EXPECT_TRUE(db->Close());
    }
  }

  std::string local(const std::string& remotePath) const { return root + remotePath; }

  // A folder on the server (unless it is a top-level one, which the server always has), as a
  // placeholder and as a committed record.
  void folder(const std::string& p, bool onServer = true) {
    if (onServer) {
      auto made = server->Server().storage().CreateFolder(p);
      ASSERT_TRUE(made) << p << ": " << made.error().message;
    }
    placeholder(p, 0, true);
    record(p, true, 0, "");
  }

  // A file on the server and its placeholder, with its data on disk or not, and its committed
  // record.
  void file(const std::string& p, const std::string& content, bool hydrated = true) {
    auto up = server->Server().storage().BeginUpload();
    ASSERT_TRUE(up);
    (*up)->Write(content.data(), content.size());
    auto etag = server->Server().storage().CommitFile(
        p, **up, std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()),
        false);
    ASSERT_TRUE(etag) << p << ": " << etag.error().message;
    placeholder(p, static_cast<std::int64_t>(content.size()), false);
    if (hydrated) {
      ASSERT_FALSE(Hydrate(local(p))) << p;
    }
    record(p, false, content.size(), *etag);
  }

  void placeholder(const std::string& p, std::int64_t size, bool isFolder) {
    const fs::path l = local(p);
    cfapi::CfPlaceholderCreateInfos e(1);
    e[0].RelativeFileName = l.filename().string();
    e[0].FsMetadata.FileSize = size;
    e[0].FsMetadata.BasicInfo.FileAttributes =
        isFolder ? cfapi::FileAttributeDirectory : cfapi::FileAttributeNormal;
    e[0].FileIdentity = cfapi::Bytes(p.begin(), p.end());
    e[0].Flags = cfapi::CfPlaceholderCreateFlagMarkInSync;
    auto res = cfapi::CfCreatePlaceholders(l.parent_path().string(), e, cfapi::CfCreateFlagNone);
    ASSERT_FALSE(res.Err) << p << ": " << res.Err.Message();
  }

  void record(const std::string& p, bool isFolder, std::uint64_t size, std::string etag) {
    auto st = dirx::Stat(local(p));
    ASSERT_TRUE(st) << p;
    model::FileSystemItem it;
    it.Dir = isFolder;
    it.Name = fs::path(p).filename().string();
    it.Size = size;
    it.SetModifiedAt(model::Timestamp::FromTimePoint(st->ModTime));
    it.Etag = std::move(etag);
    it.Commited = CommitedFlag::CommitedYes;
    auto made = db->CreateFileSystemItem(p, std::move(it));
    ASSERT_TRUE(made) << p << ": " << made.error().Message();
  }

  // Renames as a program does through the layer: asked first, then made.
  errorx::Result<cfapi::NtStatus> renameAsked(const std::string& from, const std::string& to) {
    return cfapi::linux_layer::RenameThroughLayer(local(from), local(to));
  }

  // Waits until n completion callbacks have returned.
  void awaitCompletions(int n) {
    clockx::Timer limit = clockx::Real().NewTimer(std::chrono::seconds(20));
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(chanx::Select({chanx::Recv(completions), chanx::Recv(limit.C())}), 0)
          << "completion " << i + 1 << " of " << n << " did not come";
    }
  }

  std::optional<CommitedFlag> committed(const std::string& p) {
    auto r = db->GetFileSystemItem(p);
    if (!r) return std::nullopt;
    return r->Commited;
  }
  bool onServer(const std::string& p) { return api->GetMetadata(ctx.Ctx(), p).has_value(); }

  // The moves the server was asked for, as (path, new parent, new name).
  std::vector<std::vector<std::string>> serverMoves() {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : server->Server().journal().Entries()) {
      if (e.method != "PATCH") continue;
      const auto body = nlohmann::json::parse(e.body);
      out.push_back(
          {e.path, body.at("path").get<std::string>(), body.at("name").get<std::string>()});
    }
    return out;
  }

  // Local side, server and item database, compared; renamed placeholders keep the identity
  // they were made with.
  std::vector<std::string> disagreements() {
    auto l = synctest::ReadLocalTree(root);
    auto r = synctest::ReadRemoteTree(ctx.Ctx(), *api);
    auto d = synctest::ReadDatabaseTree(*db);
    if (!l || !r || !d) return {"a side could not be read"};
    return synctest::Disagreements(*l, *r, *d, {.requireIdentity = false});
  }

  testkit::TempDir tmp{"rename"};
  testkit::RootContext ctx;
  std::unique_ptr<testkit::DevServer> server;
  std::shared_ptr<api::Handle> api;
  std::shared_ptr<idb::DB> db;
  std::shared_ptr<path::Path> pathx;
  std::shared_ptr<onlineSwitch> remote = std::make_shared<onlineSwitch>();
  std::shared_ptr<eventSwitch> events = std::make_shared<eventSwitch>();
  std::unique_ptr<handle> session;
  chanx::Chan<chanx::Unit> completions = chanx::Chan<chanx::Unit>::Make(64);
};

TEST_F(RenameTest, RenamesAndMovesAreCarriedOverToTheServerAndTheDatabase) {
  // Folders first: the layer starts watching a new folder only after it has seen it made.
  folder("/home/x");
  folder("/home/y");
  folder("/home/x/docs");
  file("/home/a.txt", "alpha");
  file("/home/x/b.txt", "bravo");
  file("/home/x/docs/c.txt", "charlie");
  const struct {
    const char* name;
    std::string from;
    std::string to;
    std::vector<std::string> move;  // path, new parent, new name
  } cases[] = {
      {"Rename", "/home/a.txt", "/home/b.txt", {"/home/a.txt", "", "b.txt"}},
      {"MoveBetweenFolders", "/home/x/b.txt", "/home/y/b.txt", {"/home/x/b.txt", "/home/y", ""}},
      {"MoveAndRenameFolder",
       "/home/x/docs",
       "/home/y/papers",
       {"/home/x/docs", "/home/y", "papers"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->Server().journal().Clear();
    auto status = renameAsked(c.from, c.to);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, cfapi::StatusSuccess);
    awaitCompletions(1);
    EXPECT_EQ(serverMoves(), std::vector<std::vector<std::string>>{c.move});
    EXPECT_TRUE(onServer(c.to));
    EXPECT_FALSE(onServer(c.from));
    EXPECT_EQ(committed(c.to), CommitedFlag::CommitedYes);
    EXPECT_EQ(committed(c.from), std::nullopt);
    EXPECT_EQ(Info(local(c.to)).InSyncState, cfapi::CfInSyncStateInSync);
  }
  // The folder's content moved with it, everywhere.
  EXPECT_EQ(committed("/home/y/papers/c.txt"), CommitedFlag::CommitedYes);
  EXPECT_TRUE(onServer("/home/y/papers/c.txt"));
  EXPECT_EQ(disagreements(), std::vector<std::string>{});
  // Event handling was paused for each move and resumed after it.
  EXPECT_EQ(events->paused.load(), 3);
  EXPECT_EQ(events->started.load(), 3);
}

TEST_F(RenameTest, SharesStayWholeAndOnlyMovesWithinOneShareAreAcknowledged) {
  ASSERT_TRUE(server->Server().storage().AddShare(share("S")));
  placeholder("/shares/S", 0, true);
  record("/shares/S", true, 0, "");
  folder("/shares/S/sub");
  file("/shares/S/a.txt", "alpha");
  file("/shares/S/b.txt", "bravo");
  file("/shares/S/out.txt", "out");
  placeholder("/shares/T", 0, true);
  file("/home/h.txt", "home");
  const fs::path outside = tmp.Path() / "outside";
  fs::create_directories(outside);

  const struct {
    const char* name;
    std::string from;
    std::string to;
    cfapi::NtStatus want;
  } cases[] = {
      {"IntoAShare", "/home/h.txt", "/shares/S/h.txt", cfapi::StatusAccessDenied},
      {"OutOfAShare", "/shares/S/b.txt", "/home/b.txt", cfapi::StatusAccessDenied},
      {"BetweenShares", "/shares/S/b.txt", "/shares/T/b.txt", cfapi::StatusAccessDenied},
      {"RenamingAShare", "/shares/S", "/shares/U", cfapi::StatusAccessDenied},
      {"IntoSharesItself", "/home/h.txt", "/shares/h.txt", cfapi::StatusAccessDenied},
      {"WithinOneShare", "/shares/S/a.txt", "/shares/S/sub/a.txt", cfapi::StatusSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = renameAsked(c.from, c.to);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, c.want);
    const bool moved = c.want == cfapi::StatusSuccess;
    EXPECT_EQ(fs::exists(local(c.to)), moved);
    EXPECT_EQ(fs::exists(local(c.from)), !moved);
  }
  awaitCompletions(1);
  EXPECT_EQ(serverMoves(),
            (std::vector<std::vector<std::string>>{{"/shares/S/a.txt", "/shares/S/sub", ""}}));
  EXPECT_EQ(committed("/shares/S/sub/a.txt"), CommitedFlag::CommitedYes);

  // Leaving the sync root is no concern of the shares: only the target lies outside it.
  auto out = cfapi::linux_layer::RenameThroughLayer(local("/shares/S/out.txt"),
                                                    (outside / "out.txt").string());
  // Acknowledged: the layer then tries the rename itself, which fails here only because the
  // root is a mount of its own and a move out of it is a copy.
  EXPECT_TRUE(!out || *out == cfapi::StatusSuccess)
      << (out ? std::to_string(*out) : out.error().Message());
}

TEST_F(RenameTest, ARefusedRenameThatWasNotAskedAboutIsUndone) {
  scopedCapture logs;
  ASSERT_TRUE(server->Server().storage().AddShare(share("S")));
  placeholder("/shares/S", 0, true);
  record("/shares/S", true, 0, "");
  file("/home/a.txt", "alpha");

  // A program renames without asking, as every program does on Linux.
  fs::rename(local("/home/a.txt"), local("/shares/S/a.txt"));
  // The refusal and then the report of the undo, which is recognised and left alone.
  awaitCompletions(2);
  EXPECT_TRUE(fs::exists(local("/home/a.txt")));
  EXPECT_FALSE(fs::exists(local("/shares/S/a.txt")));
  EXPECT_EQ(serverMoves(), std::vector<std::vector<std::string>>{});
  EXPECT_EQ(logs->containing("Rename refused").size(), 1u);
  EXPECT_EQ(logs->containing("Rename was an undo of ours").size(), 1u);
  EXPECT_EQ(disagreements(), std::vector<std::string>{});
}

TEST_F(RenameTest, OfflineOnlyWholeTreesOnDiskMoveAndOnlyFromHome) {
  remote->online = false;
  file("/home/h.txt", "hydrated");
  // Nothing in the trash is ever downloaded: a folder will do.
  placeholder("/trash/t", 0, true);
  record("/trash/t", true, 0, "");
  const bool onDemand = OnDemand();
  if (onDemand) file("/home/d.txt", "dehydrated", false);

  struct offlineCase {
    const char* name;
    std::string from;
    std::string to;
    bool stays;  // the rename stands; otherwise it is undone
  };
  std::vector<offlineCase> cases = {
      {"HydratedInHome", "/home/h.txt", "/home/h2.txt", true},
      {"FromTheTrash", "/trash/t", "/home/t", false},
  };
  if (onDemand) cases.push_back({"DehydratedInHome", "/home/d.txt", "/home/d2.txt", false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = renameAsked(c.from, c.to);
    ASSERT_TRUE(status) << status.error().Message();
    ASSERT_EQ(*status, cfapi::StatusSuccess);
    // An undo is reported back as a rename of its own.
    awaitCompletions(c.stays ? 1 : 2);
    EXPECT_EQ(fs::exists(local(c.to)), c.stays);
    EXPECT_EQ(fs::exists(local(c.from)), !c.stays);
    // The moved item is recorded as new by event handling later; the old one waits for its
    // deletion on the server.
    EXPECT_EQ(committed(c.from),
              c.stays ? CommitedFlag::CommitedAwaitingRemoteDeletion : CommitedFlag::CommitedYes);
    EXPECT_EQ(committed(c.to), std::nullopt);
  }
  EXPECT_EQ(serverMoves(), std::vector<std::vector<std::string>>{});
  if (!onDemand) GTEST_SKIP() << "without the on-demand hook no placeholder lacks its data";
}

TEST_F(RenameTest, AMoveTheServerRefusesIsUndoneAndAllThreeSidesAgree) {
  scopedCapture logs;
  // Folders first: the layer starts watching a new folder only after it has seen it made.
  folder("/home/x");
  file("/home/a.txt", "alpha");
  server->Server().faults().FailNext("/home/a.txt", 403);

  auto status = renameAsked("/home/a.txt", "/home/x/a.txt");
  ASSERT_TRUE(status) << status.error().Message();
  awaitCompletions(2);
  EXPECT_TRUE(fs::exists(local("/home/a.txt")));
  EXPECT_FALSE(fs::exists(local("/home/x/a.txt")));
  EXPECT_EQ(logs->containing("Error moving file on the server").size(), 1u);
  EXPECT_EQ(committed("/home/a.txt"), CommitedFlag::CommitedYes);
  EXPECT_EQ(committed("/home/x/a.txt"), std::nullopt);
  EXPECT_EQ(disagreements(), std::vector<std::string>{});
  EXPECT_EQ(events->paused.load(), 1);
  EXPECT_EQ(events->started.load(), 1);
}

TEST_F(RenameTest, WhenEventHandlingCannotBePausedTheRenameIsUndone) {
  events->failPause = true;
  file("/home/a.txt", "alpha");
  auto status = renameAsked("/home/a.txt", "/home/b.txt");
  ASSERT_TRUE(status) << status.error().Message();
  awaitCompletions(2);
  EXPECT_TRUE(fs::exists(local("/home/a.txt")));
  EXPECT_FALSE(fs::exists(local("/home/b.txt")));
  EXPECT_EQ(serverMoves(), std::vector<std::vector<std::string>>{});
  EXPECT_EQ(events->started.load(), 0);
}

TEST_F(RenameTest, RenamesOfItemsTheServerDoesNotKnowAreLeftToEventHandling) {
  file("/home/a.txt", "alpha");
  // A program saves through a temporary file that never became a placeholder.
  std::ofstream(local("/home/.a.txt.tmp")) << "new content";
  fs::rename(local("/home/.a.txt.tmp"), local("/home/a.txt"));
  // A conflict copy is made, or renamed by the user.
  file("/home/c.txt", "charlie");
  fs::rename(local("/home/c.txt"), local("/home/c (Local Conflict).txt"));
  fs::rename(local("/home/c (Local Conflict).txt"), local("/home/c2.txt"));
  awaitCompletions(3);
  EXPECT_TRUE(fs::exists(local("/home/a.txt")));
  EXPECT_TRUE(fs::exists(local("/home/c2.txt")));
  EXPECT_EQ(serverMoves(), std::vector<std::vector<std::string>>{});
  EXPECT_EQ(events->paused.load(), 0);
}

TEST_F(RenameTest, AFailedAcknowledgementIsLogged) {
  scopedCapture logs;
  // A request the layer never made cannot be acknowledged.
  cfapi::CfCallbackInfo info;
  info.NormalizedPath = local("/home/a.txt");
  info.RequestKey = 987654;
  cfapi::CfCallbackParametersNotifyRename params;
  params.TargetPath = local("/home/b.txt");
  params.Flags =
      cfapi::CfCallbackRenameFlagSourceInScope | cfapi::CfCallbackRenameFlagTargetInScope;
  session->notifyRenameCallback(&info, &params);
  const auto lines = logs->containing("Error ack rename");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"src_os_path\":\"" + local("/home/a.txt") + "\""), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("\"dst_os_path\":\"" + local("/home/b.txt") + "\""), std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace user
