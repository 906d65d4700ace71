/*
 * Tests the remote file-system cache against a development server, which runs in this process when
 * REMOTEFS_TEST_IN_PROCESS_SERVER is defined and as a separate process otherwise. Each test
 * follows one order: build server content with the fixture's helpers, start a session with
 * StartSession, drive its refresh task with Tick, then inspect the session. The checks cover the
 * folders put on the session's queue, the request paths the server journaled, the calls to the
 * progress callback, the log lines captured by captureSink, and the cache file left on disk. Every
 * session's timers run on the fixture's manual clock, so a refresh happens only inside Tick.
 */
#include "app/internal/controller/user/remotefs/remotefs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <sstream>
#include <thread>

#include "app/internal/controller/user/remotefs/alloc_count_test.h"
#include "app/internal/controller/user/remotefs/cache.h"
#include "app/internal/controller/user/remotefs/internal.h"
#ifdef REMOTEFS_TEST_IN_PROCESS_SERVER
#include "tools/devserver/server.h"
#else
#include "tools/testkit/remote.h"
#endif
#include "tools/testkit/testkit.h"
#include "x/clockx/clockx.h"
#include "x/dirx/dirx.h"
#include "x/logx/logx.h"
#include "x/windowsx/fileattr/fileattr.h"

#ifdef _WIN32
// windows.h names CreateDirectoryW CreateDirectory by a macro, which would rename the method.
#undef CreateDirectory
#endif

namespace remotefs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps every log line together with its level, so tests can count the messages a session
// produced. Write and Find both lock mu_, so lines logged from other threads can arrive while a
// test is searching.
class captureSink : public logx::Sink {
 public:
  void Write(logx::Level level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::string(line));
  }
  // Lines at level that contain every one of the texts.
  std::vector<std::string> Find(logx::Level level, std::initializer_list<std::string> texts) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [l, line] : lines_) {
      if (l != level) continue;
      // all_of over an empty list is true, so calling Find with no texts returns every line at
      // that level.
      if (std::all_of(texts.begin(), texts.end(),
                      [&](const std::string& t) { return line.find(t) != std::string::npos; })) {
        out.push_back(line);
      }
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<logx::Level, std::string>> lines_;  // guarded by mu_
};

// One user session's cache with its own context, queue and progress record.
struct session {
  contextx::Sync ctx;
  // Stops the session's context. Tests call it directly to make the session save its cache file.
  // The destructor calls it as well.
  contextx::StopFunc stop;
  std::shared_ptr<CheckChangesQueue> queue;
  std::shared_ptr<Handle> fs;
  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;  // guarded by mu
  std::function<void()> onProgress;                             // test hook, may throw

  // Stopping the context ends the session's work. In DamagedCacheFileIsLoggedAndRebuilt,
  // destroying a session is what leaves the cache file behind to be read.
  ~session() {
    if (stop) stop();
  }
  // The folders added to the queue so far, sorted.
  std::vector<std::string> Queued() {
    std::vector<std::string> out;
    while (queue->Len() > 0) {
      auto item = queue->Out().Recv();
      out.push_back((*item)->Value());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Returns a copy taken under the lock, so a test can read it while the callback keeps appending.
  std::vector<std::pair<std::int64_t, std::int64_t>> Progress() {
    std::lock_guard lock(mu);
    return progress;
  }
};

// Opening at the end lets tellg give the file's size. When the file cannot be opened, tellg gives
// -1, which is clamped to 0, so the result is an empty string.
std::string readFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  std::string text(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// Reduces a listing to its relative paths, in listing order, for whole-vector comparisons.
std::vector<std::string> childPaths(const treesync::RemoteItems& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.RelativePath);
  return out;
}

// Owns a temporary folder, the log sink, the manual clock and the server for one test. It also
// offers helpers that change the server's content without appearing in what Requests() reports.
class RemoteFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps concurrent runs apart. The server's data, the user path and the
    // cache file (userPath_ + "-cache.json") all lie under dir_, so TearDown removes them
    // together.
    dir_ = fs::temp_directory_path() / ("remotefs_test_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    userPath_ = (dir_ / "acct-1").string();
    sink_ = std::make_shared<captureSink>();
    // Installed before any session starts, so the start-up messages logged by New are captured.
    logx::SetSink(sink_);
#ifdef REMOTEFS_TEST_IN_PROCESS_SERVER
    token_ = devserver::NewToken();
    // Port 0 lets the system choose a port. WhileServerIsUnreachableReadersWait reads that port
    // back to restart the server on it.
    StartServer(0);
    client_ = httpx::NewClient({.caFile = server_->CertFile().string()});
#else
    if (!testkit::RemoteDevServer::Available()) {
      GTEST_SKIP() << "no development server beside this program (scripts/with-devserver)";
    }
    auto s = testkit::RemoteDevServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    token_ = server_->Token();
    client_ = server_->NewClient();
    // A context and API handle of their own let Setup change the server through the file API
    // without any session. TearDown stops this context.
    auto [ctx, stop] = contextx::New();
    setupCtx_ = ctx;
    setupStop_ = stop;
    // The token callback ignores its bool argument and always returns the same token.
    setupApi_ = api::New({.host = server_->Host(),
                          .getAccessToken = [token = token_](const contextx::Sync&, bool)
                              -> errorx::Result<std::string> { return token; },
                          .client = client_});
#endif
  }

  void TearDown() override {
    logx::SetSink(nullptr);
#ifdef REMOTEFS_TEST_IN_PROCESS_SERVER
    if (server_) server_->Stop();
#else
    if (setupStop_) setupStop_();
    server_.reset();
#endif
    // Removes the server's data folder and any cache file along with the rest of the temporary
    // folder.
    fs::remove_all(dir_);
  }

#ifdef REMOTEFS_TEST_IN_PROCESS_SERVER
  // The data folder is always dir_/server, so a server restarted on the same port serves the
  // content the stopped one held.
  void StartServer(int port) {
    auto s = devserver::Server::Start({.dataDir = dir_ / "server", .port = port, .token = token_});
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
#endif

  std::unique_ptr<session> StartSession() {
    auto s = std::make_unique<session>();
    // Binding the context to clock_ means the session's timers fire only when Tick advances the
    // clock.
    std::tie(s->ctx, s->stop) = contextx::New(clock_);
    s->queue = queuex::NewQueue<std::string, std::string>(s->ctx);
    // The lambda captures a copy of the token, so the API handle keeps no reference to the
    // fixture.
    std::string token = token_;
    std::shared_ptr<api::Handle> apiHandle =
        api::New({.host = server_->Host(),
                  .getAccessToken = [token](const contextx::Sync&,
                                            bool) -> errorx::Result<std::string> { return token; },
                  .client = client_});
    // The progress callback reaches the session through this raw pointer. The session holds the
    // handle and stops its context in its destructor.
    session* raw = s.get();
    s->fs = New(
        s->ctx, apiHandle, s->queue, "acct-1",
        [raw](std::int64_t done, std::int64_t total) {
          {
            std::lock_guard lock(raw->mu);
            // Each call appends one (done, total) pair. FirstStartReadsWholeTreeAndQueuesOnlyRoot
            // expects done to run 1, 2, … with total never below it.
            raw->progress.emplace_back(done, total);
          }
          // The hook runs after the lock is released, so it may call Progress() without
          // deadlocking. A hook that throws propagates into the refresh task;
          // CrashedRefreshTaskIsRestarted relies on this.
          if (raw->onProgress) raw->onProgress();
        },
        userPath_);
    return s;
  }

  // One refresh: waits until the refresh task armed its timer, lets it fire, and waits until
  // the task armed the next one, which it does once the refresh is over.
  void Tick() {
    // If the clock were advanced before the timer was armed, the advance would pass with nothing
    // pending and the refresh would not run.
    clock_.WaitForPending(1);
    clock_.Advance(1s);
    clock_.WaitForPending(1);
  }

#ifdef REMOTEFS_TEST_IN_PROCESS_SERVER
  // Paths of the file API requests since the last call.
  std::vector<std::string> Requests() {
    // Reads the journal and clears it. Sorting removes any dependence on the order in which
    // requests were served, and duplicate paths are kept.
    std::vector<std::string> out;
    for (const auto& e : server_->journal().Entries()) out.push_back(e.path);
    server_->journal().Clear();
    std::sort(out.begin(), out.end());
    return out;
  }

  void Mkdir(const std::string& p) {
    // Changes the server's storage directly rather than issuing a file API request.
    auto r = server_->storage().CreateFolder(p);
    ASSERT_TRUE(r) << p << ": " << r.error().message;
  }
  void PutFile(const std::string& p, const std::string& content) {
    auto up = server_->storage().BeginUpload();
    ASSERT_TRUE(up);
    (*up)->Write(content.data(), content.size());
    auto r = server_->storage().CommitFile(
        p, **up, std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()),
        false);
    ASSERT_TRUE(r) << p << ": " << r.error().message;
  }
  void Trash(const std::string& p) {
    // An empty new name keeps the item's own name, so trashing "/home/a/b" yields "/trash/b".
    auto r = server_->storage().Move(p, "/trash", "");
    ASSERT_TRUE(r) << p << ": " << r.error().message;
  }
  // Renames a folder in place; what lies inside keeps its stamps.
  void Rename(const std::string& p, const std::string& name) {
    // An empty destination keeps the parent: Rename("/home/b", "a") leaves the folder at
    // "/home/a".
    auto r = server_->storage().Move(p, "", name);
    ASSERT_TRUE(r) << p << ": " << r.error().message;
  }
  void AddShare(const std::string& id, const std::string& name, bool folder,
                const std::string& content) {
    ASSERT_TRUE(server_->storage().AddShare(
        {.id = id, .name = name, .folder = folder, .content = content}));
  }
  void FailNext(const std::string& p, int status, const std::string& body) {
    // The fault applies to one request only. With status 200, the body replaces the server's
    // answer, so a test can hand the session a listing of its own making for the next read of p.
    server_->faults().FailNext(p, status, 1, body);
  }
#else
  // Paths of the file API requests since the last call, the requests that set up the server's
  // content left out.
  std::vector<std::string> Requests() {
    // Starts from the session's requests that Setup set aside, then adds the journal's current
    // entries. The requests Setup itself made were cleared and never appear here.
    std::vector<std::string> out = std::move(earlier_);
    earlier_.clear();
    auto entries = server_->Journal();
    EXPECT_TRUE(entries) << entries.error().Message();
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.path);
    }
    // ClearJournal is expected to give a false value when it succeeds, hence EXPECT_FALSE.
    EXPECT_FALSE(server_->ClearJournal());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs one change of the server's content through the file API, keeping its requests out of
  // what Requests() reports.
  template <class Op>
  void Setup(const std::string& p, Op op) {
    // The session's requests so far are moved into earlier_ before op runs. After op, the journal
    // is cleared again to drop op's own requests. Anything journaled between the two clears is
    // lost, so tests change content only between Ticks.
    auto entries = server_->Journal();
    ASSERT_TRUE(entries) << entries.error().Message();
    for (const auto& e : *entries) earlier_.push_back(e.path);
    ASSERT_FALSE(server_->ClearJournal());
    auto r = op(*setupApi_);
    ASSERT_TRUE(r) << p << ": " << r.error().Message();
    ASSERT_FALSE(server_->ClearJournal());
  }
  void Mkdir(const std::string& p) {
    Setup(p, [&](api::Handle& a) { return a.CreateDirectory(setupCtx_, p); });
  }
  void PutFile(const std::string& p, const std::string& content) {
    // The upload takes an opened local file, so the content is first written to one inside dir_.
    const fs::path local = dir_ / "upload.bin";
    std::ofstream(local, std::ios::binary | std::ios::trunc) << content;
    auto file = api::OpenFile(local.string());
    ASSERT_TRUE(file) << file.error().Message();
    // The upload's progress is ignored.
    Setup(p,
          [&](api::Handle& a) { return a.UploadFile(setupCtx_, p, **file, [](std::uint64_t) {}); });
  }
  void Trash(const std::string& p) {
    // The tests expect a deleted item to turn up under "/trash", as with the in-process server's
    // Trash.
    Setup(p, [&](api::Handle& a) { return a.DeleteItem(setupCtx_, p); });
  }
  // Renames a folder in place; what lies inside keeps its stamps.
  void Rename(const std::string& p, const std::string& name) {
    Setup(p, [&](api::Handle& a) { return a.MoveRenameTo(setupCtx_, p, "", name); });
  }
  void AddShare(const std::string& id, const std::string& name, bool folder,
                const std::string& content) {
    ASSERT_FALSE(server_->AddShare({.id = id, .name = name, .folder = folder, .content = content}));
  }
  void FailNext(const std::string& p, int status, const std::string& body) {
    ASSERT_FALSE(server_->FailNext(p, status, 1, body));
  }
#endif

  // Builds the path argument that GetChild takes, with "/sync-root" as its second argument.
  path::RemotePath Remote(std::string p) {
    return path::RemotePath(std::move(p), "/sync-root");
  }

  // Follows userPath_, so a test that reassigns userPath_ before StartSession moves the cache file
  // as well.
  std::string CacheFile() const {
    return userPath_ + "-cache.json";
  }

  fs::path dir_;
  std::string userPath_;
  std::string token_;
  // Shared by every session of a test, so one Tick drives whichever session is running.
  clockx::ManualClock clock_;
  std::shared_ptr<captureSink> sink_;
#ifdef REMOTEFS_TEST_IN_PROCESS_SERVER
  std::unique_ptr<devserver::Server> server_;
#else
  std::unique_ptr<testkit::RemoteDevServer> server_;
  contextx::Sync setupCtx_;
  contextx::StopFunc setupStop_;
  std::shared_ptr<api::Handle> setupApi_;
  std::vector<std::string> earlier_;  // requests seen while setting up, not yet reported
#endif
  std::shared_ptr<httpx::Client> client_;
};

TEST_F(RemoteFSTest, FirstStartReadsWholeTreeAndQueuesOnlyRoot) {
  Mkdir("/home/a");
  Mkdir("/home/a/b");
  Mkdir("/home/c");
  PutFile("/home/a/b/f.txt", "hello");
  auto s = StartSession();
  EXPECT_EQ(sink_->Find(logx::Level::kInfo, {"No cache file rebuilding-it", "acct-1"}).size(), 1u);
  // Offline until the first refresh has completed, even though New has already returned.
  EXPECT_FALSE(s->fs->IsOnline());
  Tick();

  EXPECT_TRUE(s->fs->IsOnline());
  // A first build queues only "/" rather than each new folder. The server's "/shares" and "/trash"
  // are read like any other folder.
  EXPECT_EQ(s->Queued(), std::vector<std::string>{"/"});
  EXPECT_EQ(Requests(), (std::vector<std::string>{"/", "/home", "/home/a", "/home/a/b", "/home/c",
                                                  "/shares", "/trash"}));
  // One call per folder; every folder was new, so each one counts as changed.
  auto progress = s->Progress();
  ASSERT_EQ(progress.size(), 7u);
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i].first, static_cast<std::int64_t>(i + 1));
    EXPECT_GE(progress[i].second, progress[i].first);
  }
  EXPECT_EQ(progress.back(), std::make_pair(std::int64_t{7}, std::int64_t{7}));

  auto children = s->fs->GetChildren("/home/a/b");
  ASSERT_TRUE(children) << children.error().Message();
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ((*children)[0].RelativePath, "/home/a/b/f.txt");
  EXPECT_FALSE((*children)[0].Dir);
  EXPECT_EQ((*children)[0].Etag, "5d41402abc4b2a76b9719d911017c592");  // MD5 of "hello"
  // A trailing slash names the same folder as "/home".
  auto home = s->fs->GetChildren("/home/");
  ASSERT_TRUE(home);
  EXPECT_EQ(childPaths(*home), (std::vector<std::string>{"/home/a", "/home/c"}));
  EXPECT_TRUE((*home)[0].Dir);
  // Folders carry an empty Etag; only files have one.
  EXPECT_EQ((*home)[0].Etag, "");
}

TEST_F(RemoteFSTest, DeepChangeQueuesExactlyThatFolderAndReadsOnlyBelowMovedStamps) {
  Mkdir("/home/a");
  Mkdir("/home/a/b");
  Mkdir("/home/c");
  Mkdir("/home/c/d");
  auto s = StartSession();
  Tick();
  // Discards the first refresh's queue, journal and progress, so the checks below see only the
  // second refresh.
  s->Queued();
  Requests();
  auto before = s->Progress().size();

  PutFile("/home/a/b/new.txt", "x");
  Tick();
  // Only the folder whose listing gained the file is queued, not the ancestors whose stamps moved
  // with it.
  EXPECT_EQ(s->Queued(), std::vector<std::string>{"/home/a/b"});
  // Sub-folders of each folder whose stamp moved are read to learn their own stamps; below
  // an unmoved stamp ("/home/c") nothing is read.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"/", "/home", "/home/a", "/home/a/b", "/home/c",
                                                  "/shares", "/trash"}));
  // One progress call, for the one changed folder.
  EXPECT_EQ(s->Progress().size(), before + 1);
  auto children = s->fs->GetChildren("/home/a/b");
  ASSERT_TRUE(children);
  EXPECT_EQ(childPaths(*children), std::vector<std::string>{"/home/a/b/new.txt"});
}

TEST_F(RemoteFSTest, FolderDeletedOnServerLeavesTreeWhenParentIsRead) {
  Mkdir("/home/a");
  Mkdir("/home/a/b");
  Mkdir("/home/a/b/deep");
  PutFile("/home/a/b/f.txt", "x");
  auto s = StartSession();
  Tick();
  s->Queued();
  ASSERT_EQ(s->fs->GetChildren("/home/a/b")->size(), 2u);

  Trash("/home/a/b");
  Tick();
  // The parent that lost the folder and the trash that gained it are queued, while the removed
  // folder itself is not.
  EXPECT_EQ(s->Queued(), (std::vector<std::string>{"/home/a", "/trash"}));
  auto gone = s->fs->GetChildren("/home/a/b");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
  // The whole subtree leaves the cache, not just the trashed folder.
  EXPECT_TRUE(s->fs->GetChildren("/home/a/b/deep")->empty());
  EXPECT_TRUE(s->fs->GetChildren("/home/a")->empty());
  auto trash = s->fs->GetChildren("/trash");
  ASSERT_TRUE(trash);
  EXPECT_EQ(childPaths(*trash), std::vector<std::string>{"/trash/b"});
}

TEST_F(RemoteFSTest, EntriesWithIdAreFoundByIdPlusExtension) {
  AddShare("3f2a", "report.pdf", false, "pdf");
  AddShare("77", "Team", true, "");
  auto s = StartSession();
  Tick();

  auto shares = s->fs->GetChildren("/shares");
  ASSERT_TRUE(shares);
  // A file share is named by its identifier plus the extension given as its content ("3f2a" +
  // ".pdf"). The folder share has no extension.
  EXPECT_EQ(childPaths(*shares), (std::vector<std::string>{"/shares/3f2a.pdf", "/shares/77"}));
  auto child = s->fs->GetChild(Remote("/shares/3f2a.pdf"));
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_EQ(child->Name, "report.pdf");
  EXPECT_EQ(child->ID, "3f2a");
  auto team = s->fs->GetChild(Remote("/shares/77"));
  ASSERT_TRUE(team);
  EXPECT_EQ(team->Name, "Team");

  struct Case {
    const char* path;
    const char* error;
  };
  // Neither the share's name nor its bare identifier finds it. An unknown parent gives a message
  // of its own.
  const Case failures[] = {
      {"/shares/report.pdf", "item /shares/report.pdf not found"},
      {"/shares/3f2a", "item /shares/3f2a not found"},
      {"/nowhere/x", "parent of /nowhere/x not found"},
  };
  for (const auto& c : failures) {
    auto r = s->fs->GetChild(Remote(c.path));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// The narrowed listing of one path is exactly that path's entry of the folder's listing,
// shares named by identifier and extension included.
TEST_F(RemoteFSTest, MatchingGivesTheFoldersEntryForThePathAlone) {
  Mkdir("/home/a");
  PutFile("/home/a.txt", "x");
  PutFile("/home/ba.txt", "y");
  PutFile("/home/a/in.txt", "z");
  AddShare("3f2a", "report.pdf", false, "pdf");
  auto s = StartSession();
  Tick();

  const struct {
    const char* folder;
    const char* path;
  } cases[] = {
      {"/home", "/home/a.txt"},
      {"/home", "/home/ba.txt"},
      {"/home", "/home/a"},
      {"/", "/home"},
      {"/home", "/home/missing"},
      {"/home", "/home/a/in.txt"},
      {"/home/a", "/home/a.txt"},
      {"/shares", "/shares/3f2a.pdf"},
      {"/shares", "/shares/report.pdf"},
      {"/nowhere", "/nowhere/x"},
  };
  for (const auto& c : cases) {
    auto all = s->fs->GetChildren(c.folder);
    ASSERT_TRUE(all) << all.error().Message();
    // Narrows the full listing to the one entry whose path matches. This leaves nothing for a
    // missing path, a deeper path, a path in another folder, or a share named by its name.
    std::erase_if(*all, [&](const auto& i) { return i.RelativePath != c.path; });
    auto one = s->fs->GetChildrenMatching(c.folder, c.path);
    ASSERT_TRUE(one) << c.path << ": " << one.error().Message();
    EXPECT_EQ(*one, *all) << c.folder << " " << c.path;
  }
  // Each folder's paths read together (one of them twice) answer as each does alone.
  std::map<std::string, std::vector<std::string>> byFolder;
  // "/home/a.txt" is added a second time below, to check that a repeated path answers at each of
  // its positions.
  for (const auto& c : cases) byFolder[c.folder].push_back(c.path);
  byFolder["/home"].push_back("/home/a.txt");
  for (const auto& [folder, paths] : byFolder) {
    // Results come back in the order of paths, one per path, duplicates included.
    auto each = s->fs->GetEachChildMatching(folder, paths);
    ASSERT_EQ(each.size(), paths.size()) << folder;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto one = s->fs->GetChildrenMatching(folder, paths[i]);
      ASSERT_TRUE(one && each[i]) << paths[i];
      EXPECT_EQ(*each[i], *one) << folder << " " << paths[i];
    }
  }
  auto share = s->fs->GetChildrenMatching("/shares", "/shares/3f2a.pdf");
  ASSERT_TRUE(share);
  ASSERT_EQ(share->size(), 1u);
  EXPECT_FALSE((*share)[0].Dir);
}

TEST_F(RemoteFSTest, UncachedPathListsEmpty) {
  Mkdir("/home/a");
  auto s = StartSession();
  Tick();
  // Unlike GetChild, a listing of a path the cache does not hold succeeds and is empty.
  for (const char* p : {"/home/zzz", "/home/a/zzz/y", "/nothing"}) {
    auto r = s->fs->GetChildren(p);
    ASSERT_TRUE(r) << p;
    EXPECT_TRUE(r->empty()) << p;
  }
}

TEST_F(RemoteFSTest, UnusableRemoteNamesStayOutOfTheTree) {
  auto s = StartSession();
  Tick();
  s->Queued();
  // Moving these stamps makes the next refresh read "/home", which is the request FailNext
  // replaces.
  Mkdir("/home/ok");  // moves the stamps of "/" and "/home"
  Requests();
  // The server answers "/home" with names that would address paths outside their folder.
  const std::string t = R"("createdAt":"2026-01-01T00:00:00Z","modifiedAt":"2026-01-01T00:00:00Z")";
  const std::string listing =
      R"({"name":"home","type":"folder","owner":"o","syncLastModified":"2100-01-01T00:00:00Z",)"
      R"("children":[)"
      R"({"name":"ok","type":"folder",)" +
      t +
      R"(},)"
      R"({"name":"","type":"folder",)" +
      t +
      R"(},)"
      R"({"name":".","type":"folder",)" +
      t +
      R"(},)"
      R"({"name":"..","type":"folder",)" +
      t +
      R"(},)"
      R"({"name":"a\\b","type":"file",)" +
      t +
      R"(},)"
      R"({"name":"x\u0000y","type":"file",)" +
      t +
      R"(},)"
      R"({"name":"n.txt","id":"../e","type":"file",)" +
      t +
      R"(},)"
      R"({"name":"q","id":"a/b","type":"folder",)" +
      t + R"(}]})";
  // Of the eight entries, only "ok" is kept. The others are an empty name, ".", "..", a name with
  // a backslash, a name with a NUL, and two entries whose identifiers hold "../e" and "a/b".
  FailNext("/home", 200, listing);
  Tick();

  EXPECT_TRUE(s->fs->IsOnline());
  auto home = s->fs->GetChildren("/home");
  ASSERT_TRUE(home);
  EXPECT_EQ(childPaths(*home), std::vector<std::string>{"/home/ok"});
  // Of "/home"'s entries, only "/home/ok" is read; no request goes out for a rejected folder.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"/", "/home", "/home/ok", "/shares", "/trash"}));
  // One error per rejected entry, seven in all, each naming "/home" as the folder being read.
  EXPECT_EQ(sink_
                ->Find(logx::Level::kError,
                       {"Remote item name is not usable locally", "\"relative_path\":\"/home\""})
                .size(),
            7u);
  // "/home" is queued because its listing changed.
  EXPECT_EQ(s->Queued(), std::vector<std::string>{"/home"});
}

TEST_F(RemoteFSTest, FolderMovedInWithAnOlderStampIsReadAgain) {
  // "/home/b/sub" gets its stamp before "/home/a/sub" does.
  Mkdir("/home/b");
  Mkdir("/home/b/sub");
  PutFile("/home/b/sub/from-b.txt", "b");
  Mkdir("/home/a");
  Mkdir("/home/a/sub");
  PutFile("/home/a/sub/from-a.txt", "a");
  auto s = StartSession();
  Tick();
  s->Queued();
  ASSERT_EQ(childPaths(*s->fs->GetChildren("/home/a/sub")),
            std::vector<std::string>{"/home/a/sub/from-a.txt"});

  // "/home/a" is replaced at the same path by the moved "/home/b", whose "sub" keeps its older
  // stamp.
  Trash("/home/a");
  // "/home/a" is now the former "/home/b", whose "sub" has a stamp older than the one cached for
  // "/home/a/sub".
  Rename("/home/b", "a");
  Requests();
  Tick();

  EXPECT_EQ(childPaths(*s->fs->GetChildren("/home/a/sub")),
            std::vector<std::string>{"/home/a/sub/from-b.txt"});
  auto requests = Requests();
  // The folder is read even though its stamp is older than the cached one; otherwise the listing
  // would still show from-a.txt.
  EXPECT_TRUE(std::find(requests.begin(), requests.end(), "/home/a/sub") != requests.end());
  EXPECT_EQ(s->Queued(), (std::vector<std::string>{"/home", "/trash"}));
}

TEST_F(RemoteFSTest, SharesWhoseIdWouldNameAFolderAboveAreLeftOut) {
  AddShare("3f2a", "report.pdf", false, "pdf");
  auto s = StartSession();
  Tick();
  s->Queued();
  Mkdir("/home/new");  // moves the stamp of "/", so "/shares" is read again
  Requests();
  const std::string t = R"("createdAt":"2026-01-01T00:00:00Z","modifiedAt":"2026-01-01T00:00:00Z")";
  auto entry = [&](const std::string& name, const std::string& id, const std::string& type) {
    return R"({"name":")" + name + R"(","id":")" + id + R"(","type":")" + type + R"(",)" + t + "}";
  };
  const std::string listing =
      R"({"name":"shares","type":"folder","owner":"o","syncLastModified":"2100-01-01T00:00:00Z",)"
      R"("children":[)" +
      entry("report.pdf", "3f2a", "file") + "," + entry("x.txt", "..", "folder") + "," +
      entry("y.txt", ".", "folder") + "," + entry("z", "...", "folder") + "," +
      entry("w.pdf", "..", "file") + "]}";
  FailNext("/shares", 200, listing);
  Tick();

  ASSERT_TRUE(s->fs->IsOnline());
  auto shares = s->fs->GetChildren("/shares");
  ASSERT_TRUE(shares);
  // The entries with identifiers "..", "." and "...", whether file or folder, are dropped, and
  // each is logged, four errors in all.
  EXPECT_EQ(childPaths(*shares), std::vector<std::string>{"/shares/3f2a.pdf"});
  // No request went out for the hostile entries (they would have read "/shares" or "/").
  EXPECT_EQ(Requests(), (std::vector<std::string>{"/", "/home", "/home/new", "/shares", "/trash"}));
  EXPECT_EQ(sink_
                ->Find(logx::Level::kError,
                       {"Remote item name is not usable locally", "\"relative_path\":\"/shares\""})
                .size(),
            4u);
}

TEST_F(RemoteFSTest, WhileServerIsUnreachableReadersWait) {
#ifndef REMOTEFS_TEST_IN_PROCESS_SERVER
  GTEST_SKIP() << "stops the server and starts it again on the same port, which only a server "
                  "in this process can do";
#else
  Mkdir("/home/a");
  auto s = StartSession();
  Tick();
  ASSERT_TRUE(s->fs->IsOnline());
  s->Queued();

  // Every check of the session waits while the server is away: the user is told once, as an
  // error, and again only after the server was back in between.
  const auto errors = [&] {
    return sink_->Find(logx::Level::kError, {"Error fetching item", "acct-1"}).size();
  };
  EXPECT_EQ(errors(), 0u);
  const int port = server_->Port();
  // Resetting the handle after Stop leaves nothing answering on the port, so the next refresh
  // fails.
  server_->Stop();
  server_.reset();
  Tick();
  EXPECT_FALSE(s->fs->IsOnline());
  // The failure is logged once when the session goes offline.
  EXPECT_EQ(errors(), 1u);

  auto reader = std::async(std::launch::async, [&] { return s->fs->GetChildren("/home"); });
  // Waits until the reader is actually blocked, so the following Tick runs while it is held rather
  // than before it arrives.
  waitForWaitingReaders(*s->fs, 1);
  Tick();  // still unreachable: the reader stays held
  EXPECT_FALSE(s->fs->IsOnline());
  // wait_for(0s) checks the future without blocking the test.
  EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout);
  // A second failed refresh during the same outage logs nothing more.
  EXPECT_EQ(errors(), 1u);

  // The restarted server reuses the same data folder, so "/home/a" is still there. The "/home/b"
  // added next is what puts "/home" on the queue.
  StartServer(port);
  Mkdir("/home/b");
  Tick();
  EXPECT_TRUE(s->fs->IsOnline());
  auto children = reader.get();
  ASSERT_TRUE(children) << children.error().Message();
  EXPECT_EQ(childPaths(*children), (std::vector<std::string>{"/home/a", "/home/b"}));
  EXPECT_EQ(s->Queued(), std::vector<std::string>{"/home"});

  server_->Stop();
  server_.reset();
  Tick();
  EXPECT_FALSE(s->fs->IsOnline());
  // After the server has been back in between, a new outage is logged again.
  EXPECT_EQ(errors(), 2u);
  StartServer(port);
  Tick();
  EXPECT_TRUE(s->fs->IsOnline());
#endif
}

TEST_F(RemoteFSTest, CacheFileWrittenAtStopLetsNextStartFetchOnlyChanges) {
  Mkdir("/home/a");
  Mkdir("/home/a/b");
  Mkdir("/home/c");
  {
    auto s = StartSession();
    Tick();
    // The explicit stop saves the cache; the destructor at the end of the block stops the context
    // once more.
    s->stop();
  }
  EXPECT_EQ(sink_->Find(logx::Level::kInfo, {"Saving cache", "acct-1"}).size(), 1u);
  ASSERT_TRUE(fs::exists(CacheFile()));
  std::string text = readFile(CacheFile());
  // The file is one JSON object starting with the Root node's Folder, followed by a newline.
  EXPECT_TRUE(text.starts_with("{\"Root\":{\"Folder\":{\"name\":"));
  EXPECT_TRUE(text.ends_with("}}\n"));
  // Checked only where fileattr::Get succeeds. The file must be hidden and system, apart from the
  // archive mark.
  if (auto attrs = fileattr::Get(CacheFile()); attrs) {
    // The archive mark ("changed since the last backup") is the file system's own; Wine reports
    // it on every file.
    EXPECT_EQ(*attrs & ~fileattr::kArchive, fileattr::kHidden | fileattr::kSystem);
  }

  PutFile("/home/c/new.txt", "x");
  Requests();
  auto s = StartSession();
  // Loading happens while the session is built, before any Tick, so read errors would already be
  // logged here.
  EXPECT_TRUE(sink_->Find(logx::Level::kError, {"cache file"}).empty());
  // The new file moves the stamps of "/", "/home" and "/home/c", so "/home/a" is read to learn its
  // stamp, but "/home/a/b", below an unmoved stamp, is not.
  Tick();
  // "/home/a/b" lies below an unmoved stamp and is not read again.
  EXPECT_EQ(Requests(),
            (std::vector<std::string>{"/", "/home", "/home/a", "/home/c", "/shares", "/trash"}));
  EXPECT_EQ(s->Queued(), std::vector<std::string>{"/home/c"});
  // Only "/home/c" changed, so there is a single progress call.
  EXPECT_EQ(s->Progress().size(), 1u);
  // What was not fetched again comes from the file.
  auto b = s->fs->GetChildren("/home/a");
  ASSERT_TRUE(b);
  EXPECT_EQ(childPaths(*b), std::vector<std::string>{"/home/a/b"});

  // The hidden file is written again at the next stop.
  s->stop();
  EXPECT_EQ(sink_->Find(logx::Level::kInfo, {"Saving cache"}).size(), 2u);
  EXPECT_TRUE(sink_->Find(logx::Level::kError, {"cache file"}).empty());
}

// The user's profile folder may lie deeper than Windows' MAX_PATH, with names outside ASCII:
// the cache file is written, hidden and read back there.
TEST_F(RemoteFSTest, CacheFileWorksInAProfileFolderPastMaxPath) {
  // In a folder of its own, which removes itself also past MAX_PATH.
  testkit::TempDir profile("remotefs_long");
  // Makes a folder whose path is 400 characters long, well beyond MAX_PATH.
  auto deep = testkit::MakeFolderOfLength(profile.Path(), 400);
  ASSERT_TRUE(deep) << deep.error().Message();
  // Set before StartSession, so both the load and the save use the deep path.
  userPath_ = *deep + static_cast<char>(fs::path::preferred_separator) + "acct-1";
  Mkdir("/home/a");
  Mkdir("/home/a/b");
  {
    auto s = StartSession();
    Tick();
    s->stop();
  }
  EXPECT_TRUE(sink_->Find(logx::Level::kError, {"cache file"}).empty());
  auto saved = dirx::ReadWholeFile(CacheFile());
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_TRUE(saved->starts_with("{\"Root\":{\"Folder\":{\"name\":"));
  if (auto attrs = fileattr::Get(CacheFile()); attrs) {
    EXPECT_EQ(*attrs & ~fileattr::kArchive, fileattr::kHidden | fileattr::kSystem);
  }

  Requests();
  auto s = StartSession();
  Tick();
  // The tree came from the file and nothing changed: the refresh reads the root alone (without
  // the file it reads every folder).
  EXPECT_EQ(sink_->Find(logx::Level::kInfo, {"No cache file rebuilding-it"}).size(), 1u);
  // After loading the file, an unchanged "/" is the only request a refresh needs.
  EXPECT_EQ(Requests(), std::vector<std::string>{"/"});
  s->stop();
  EXPECT_EQ(sink_->Find(logx::Level::kInfo, {"Saving cache"}).size(), 2u);
  EXPECT_TRUE(sink_->Find(logx::Level::kError, {"cache file"}).empty());
}

TEST_F(RemoteFSTest, DamagedCacheFileIsLoggedAndRebuilt) {
  Mkdir("/home/a");
  {
    auto s = StartSession();
    Tick();
  }
  const std::string good = readFile(CacheFile());
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"Garbage", "not json at all"},
      {"Truncated", good.substr(0, good.size() * 2 / 3)},
      {"Empty", ""},
      {"UnsafeFolderName", R"({"Root":{"Folder":null,"Children":{"..":{"Folder":null}}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the hidden and system marks so the file can be overwritten. The || true keeps the
    // assertion from ever failing where Set is not available.
    ASSERT_TRUE(fileattr::Set(CacheFile(), fileattr::kNormal) || true);
    {
      std::ofstream out(CacheFile(), std::ios::binary | std::ios::trunc);
      out << c.text;
    }
    // Counted before each case, so each case must add exactly one error.
    const auto errorsBefore =
        sink_->Find(logx::Level::kError, {"Error reading cache file, rebuilding-it", "acct-1"})
            .size();
    auto s = StartSession();
    EXPECT_EQ(
        sink_->Find(logx::Level::kError, {"Error reading cache file, rebuilding-it", "acct-1"})
            .size(),
        errorsBefore + 1);
    Requests();
    Tick();
    EXPECT_TRUE(s->fs->IsOnline());
    // The damaged file counts as no cache: only "/" is queued and every folder is read again.
    EXPECT_EQ(s->Queued(), std::vector<std::string>{"/"});
    EXPECT_EQ(Requests(), (std::vector<std::string>{"/", "/home", "/home/a", "/shares", "/trash"}));
    s->stop();
  }
}

TEST_F(RemoteFSTest, RefreshWithoutChangesCostsOneRequestAndRebuildsNothing) {
  {
    auto s = StartSession();
    Tick();
  }
  // Grow the saved tree well beyond what the server holds: 3000 cached folders under "/home".
  // The server's "/" keeps its stamp, so nothing below it may be read or rebuilt.
  constexpr int kFolders = 3000;
  {
    std::string text = readFile(CacheFile());
    // The saved tree is decoded, enlarged in memory and written back with encodeCache.
    auto root = decodeCache(text);
    ASSERT_TRUE(root && *root);
    // Used through ->, and its changes reach the encoded root, so home is the same node the tree
    // holds.
    cacheNode home = (*root)->Children.at("home");
    // The copied listing gets an entry for every added folder, so each cached child node has an
    // entry in its parent's listing.
    auto listing = std::make_shared<api::Folder>(*home->Folder);
    for (int i = 0; i < kFolders; ++i) {
      std::string name = "f" + std::to_string(i);
      api::FolderChild entry;
      entry.Name = name;
      entry.Type = "folder";
      listing->Children.push_back(entry);
      auto node = std::make_shared<cacheObject>();
      auto files = std::make_shared<api::Folder>();
      files->Name = name;
      for (int k = 0; k < 3; ++k) {
        api::FolderChild f;
        f.Name = "file" + std::to_string(k) + ".txt";
        f.Type = "file";
        f.Etag = "etag" + std::to_string(k);
        files->Children.push_back(f);
      }
      node->Folder = files;
      home->Children.emplace(name, node);
    }
    home->Folder = listing;
    ASSERT_TRUE(fileattr::Set(CacheFile(), fileattr::kNormal) || true);
    // Written as the next session's cache file, with three files in each folder.
    std::ofstream(CacheFile(), std::ios::binary | std::ios::trunc) << encodeCache(root->get());
  }

  auto s = StartSession();
  Tick();
  s->Queued();
  Requests();
  for (int round = 0; round < 3; ++round) {
    // allocationCount counts allocations in this process. The bound below is 1000 allocations for
    // a tree of 3000 folders.
    const auto before = allocationCount();
    Tick();
    const auto allocations = allocationCount() - before;
    EXPECT_EQ(Requests(), std::vector<std::string>{"/"});
    // The request itself (client and in-process server) allocates a few hundred times; a
    // rebuild of the tree would allocate at least twice per cached folder.
    EXPECT_LT(allocations, std::uint64_t{kFolders} / 3) << "round " << round;
    // Nothing is queued, because no listing changed.
    EXPECT_EQ(s->queue->Len(), 0u);
  }
  // Neither loading the large tree nor any refresh reported progress.
  EXPECT_TRUE(s->Progress().empty());
  // The last added folder still lists its three files from the file, though the server never had
  // it.
  auto cached = s->fs->GetChildren("/home/f2999");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->size(), 3u);
}

TEST_F(RemoteFSTest, CrashedRefreshTaskIsRestarted) {
  Mkdir("/home/a");
  auto s = StartSession();
  std::atomic<bool> thrown{false};
  // exchange makes the hook throw on its first call only, so the restarted task can complete.
  s->onProgress = [&] {
    if (!thrown.exchange(true)) throw std::runtime_error("progress sink failed");
  };
  Tick();
  // The crash is logged once, with the exception's message, and the task is restarted.
  EXPECT_EQ(sink_
                ->Find(logx::Level::kError,
                       {"Remote fs crashed! Restarting", "acct-1", "progress sink failed"})
                .size(),
            1u);
  // The crashed refresh left the session offline with nothing queued.
  EXPECT_FALSE(s->fs->IsOnline());
  EXPECT_EQ(s->queue->Len(), 0u);

  // The restarted task's first refresh builds the tree afresh, so only "/" is queued.
  Tick();
  EXPECT_TRUE(s->fs->IsOnline());
  EXPECT_EQ(s->Queued(), std::vector<std::string>{"/"});
  auto home = s->fs->GetChildren("/home");
  ASSERT_TRUE(home);
  EXPECT_EQ(childPaths(*home), std::vector<std::string>{"/home/a"});
}

}  // namespace
}  // namespace remotefs
