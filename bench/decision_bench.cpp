// The decision stage against the development server, each beside a reference:
//   - BM_Downloads_80Workers/<files per folder>: the engine's decisions for a remote drive of
//     10,000 files in folders of 100 (or 10) files each (the folder creations, then 10,000
//     downloads) go from the decision tree through one
//     watcher, the queue of non-upload decisions (1 s delay) and 80 workers: each is re-checked,
//     its placeholder made and the item committed in the database. The figure to reach is
//     2,000 decisions per second.
//   - BM_Uploads_20Workers: 1,000 new local files of 100 KiB go through the upload queue (1 s
//     delay) and 20 workers, beside curl uploading the same files, 20 at a time.
// Both run the stage's real parts: cached remote tree, item database, engine, Linux placeholder
// layer (an unconnected folder, as files on demand leave it when nothing reads).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "app/internal/controller/user/decision/decision.h"
#include "app/internal/controller/user/localfs/localfs.h"
#include "app/internal/db/itemdb/itemdb.h"
#include "tools/devserver/seed.h"
#include "tools/testkit/server.h"
#include "tools/testkit/testkit.h"
#include "x/dirx/dirx.h"
#include "x/logx/logx.h"
#include "x/windowsx/cfapi/cfapi.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using treesync::CommitedFlag;
using treesync::Decision;
using treesync::DecisionFlag;

constexpr int kFiles = 10'000;
constexpr int kUploads = 1000;
constexpr std::size_t kUploadSize = 100 * 1024;
constexpr char kUser[] = "bench-user";

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// CPU time of the whole process (all threads, user and system) so far, in seconds.
double ProcessCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A status service that accepts every report, as the client's does.
class quietShell final : public shell::Shell {
 public:
  void HandleItem(const path::RemotePath&) override {}
  errorx::Error UpdateOsUiStatus(const path::LocalPath&, shell::osUIStatus,
                                 std::optional<std::uint64_t>,
                                 std::optional<std::uint64_t>) override {
    return {};
  }
  errorx::Error UpdateDirStatus(const path::LocalPath&) override { return {}; }
  std::size_t QueueLen() const override { return 0; }
};

// The drive of the download benchmark: kFiles one-byte files in folders of filesPerFolder.
devserver::Seed DownloadDrive(int filesPerFolder) {
  devserver::Seed seed;
  for (int f = 0; f < kFiles / filesPerFolder; ++f) {
    const std::string folder = "/home/f" + std::to_string(f);
    seed.folders.push_back(folder);
    for (int i = 0; i < filesPerFolder; ++i) {
      seed.files.push_back({.path = folder + "/file" + std::to_string(i), .content = "x"});
    }
  }
  return seed;
}

// One user's decision stage with all it needs, its queues on the real clock.
struct session {
  testkit::TempDir tmp{"decision-bench"};
  testkit::RootContext root;
  std::unique_ptr<testkit::DevServer> server;
  std::shared_ptr<api::Handle> api;
  std::unique_ptr<idb::DB> db;
  std::shared_ptr<path::Path> pathx;
  std::shared_ptr<decision_storage::Handle> tree;
  std::shared_ptr<decision::DecisionQueue> localQueue, uploadQueue;
  std::shared_ptr<decision::StringQueue> checkChanges;
  std::shared_ptr<remotefs::Handle> rfs;
  std::shared_ptr<treesync::Provider> engine;
  std::shared_ptr<decision::Handle> stage;
  std::string drive;

  // filesPerFolder > 0 plants a drive of kFiles files in folders of that many.
  bool Start(int filesPerFolder) {
    auto s = testkit::DevServer::Start();
    if (!s) return false;
    server = std::move(*s);
    if (filesPerFolder > 0 &&
        devserver::Plant((*server)->storage(), DownloadDrive(filesPerFolder))) {
      return false;
    }
    api = std::shared_ptr<api::Handle>(api::New(server->ApiOptions()));
    drive = tmp.Join("drive");
    fs::create_directories(drive);
    auto d = itemdb::NewUserDB(kUser, tmp.Join(kUser));
    if (!d) return false;
    db = std::move(*d);
    for (const char* top : {"home", "shares", "trash"}) {
      cfapi::CfPlaceholderCreateInfos e(1);
      e[0].RelativeFileName = top;
      e[0].FsMetadata.BasicInfo.FileAttributes = cfapi::FileAttributeDirectory;
      e[0].Flags = cfapi::CfPlaceholderCreateFlagMarkInSync;
      if (cfapi::CfCreatePlaceholders(drive, e, 0).Err) return false;
      model::FileSystemItem it;
      it.Dir = true;
      it.Name = top;
      if (!db->CreateFileSystemItem(std::string("/") + top, it)) return false;
    }
    pathx = std::shared_ptr<path::Path>(path::New(kUser, drive));
    const auto& ctx = root.Ctx();
    tree = decision_storage::New(ctx, kUser);
    localQueue = queuex::NewQueue<std::string, Decision>(ctx, {.Delay = std::chrono::seconds(1)});
    uploadQueue = queuex::NewQueue<std::string, Decision>(ctx, {.Delay = std::chrono::seconds(1)});
    checkChanges = queuex::NewQueue<std::string, std::string>(ctx, {});
    rfs = remotefs::New(ctx, api, checkChanges, kUser, nullptr, tmp.Join("cache"));
    auto lfs = std::shared_ptr<localfs::LocalFS>(
        localfs::New(ctx, {.db = db.get(), .pathx = pathx.get(), .sub = kUser}));
    engine = treesync::NewProvider(
        lfs, rfs, [this](const contextx::Sync& c, Decision dd) { return tree->Add(c, dd); }, true,
        true);
    stage = decision::New({.sub = kUser,
                           .areHomeItemsPinnedByDefault = [] { return true; },
                           .cancelDownload = [](const path::LocalPath&) {},
                           .api = api,
                           .pathx = pathx,
                           .rfs = rfs,
                           .shell = std::make_shared<quietShell>(),
                           .udb = db.get(),
                           .syncProvider = engine,
                           .checkChangesQueue = checkChanges,
                           .decisionQueue = tree,
                           .hydrationChecks = nullptr,
                           .localDecisionQueue = localQueue,
                           .uploadQueue = uploadQueue});
    return rfs->GetChildren("/").has_value();
  }

  // Runs the decision watcher and `workers` workers on queue until the tree is empty.
  void Drain(decision::DecisionQueue& queue, int workers, bool uploads) {
    auto [ctx, stop] = root.Ctx().WithCancel();
    std::vector<std::thread> pool;
    for (int i = 0; i < workers; ++i) {
      pool.emplace_back([&, c = ctx] {
        for (;;) {
          decision::DecisionItem item;
          if (chanx::Select({chanx::Recv(c.Done()), chanx::Recv(queue.Out(), &item)}) == 0) return;
          if (uploads) {
            stage->HandleDecisionUploadLocal(c, item);
          } else {
            stage->HandleDecisionNotUpload(c, item);
          }
        }
      });
    }
    // The watcher: hands out whatever may run, until nothing is left in the tree.
    while (tree->Length() > 0) {
      auto next = tree->GetNext(ctx);
      if (next) {
        stage->HandleDecision(ctx, *next);
        continue;
      }
      chanx::Select({chanx::Recv(tree->NewItem())});
    }
    stop();
    for (auto& t : pool) t.join();
  }

  ~session() {
    root.Stop();
    if (db) (void)db->Close();
  }
};

// A sink that drops every line, for the reference run without log output.
class discardSink final : public logx::Sink {
 public:
  void Write(logx::Level, std::string_view) override {}
};

// range(0): files per folder; range(1): 1 writes the Warn entries to standard error as the
// client does, 0 drops them (the reference that shows what the entries cost).
void BM_Downloads_80Workers(benchmark::State& state) {
  logx::SetLevel(logx::Level::kWarn);
  logx::SetSink(state.range(1) ? nullptr : std::make_shared<discardSink>());
  for (auto _ : state) {
    state.PauseTiming();
    const int perFolder = static_cast<int>(state.range(0));
    session s;
    if (!s.Start(perFolder)) {
      state.SkipWithError("setup failed");
      return;
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = ProcessCPUSeconds();
    if (auto err = s.engine->CheckChanges(s.root.Ctx(), "/home")) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    const auto decided = s.tree->Length();
    s.Drain(*s.localQueue, 80, false);
    const double secs = Seconds(std::chrono::steady_clock::now() - t0);
    const double cpu = ProcessCPUSeconds() - cpu0;
    state.PauseTiming();
    int files = 0;
    for (int f = 0; f < kFiles / perFolder; ++f) {
      auto rec = s.db->GetFileSystemItem("/home/f" + std::to_string(f));
      if (rec) files += static_cast<int>(rec->Children.size());
    }
    if (files != kFiles) state.SkipWithError("not every file was committed");
    state.counters["decisions"] = static_cast<double>(decided);
    state.counters["decisions_per_s"] = static_cast<double>(decided) / secs;
    state.counters["without_queue_delay_per_s"] = static_cast<double>(decided) / (secs - 1.0);
    state.counters["required_per_s"] = 2000;
    // CPU the whole process (client and in-process server) spent per decision: the figure that
    // a loaded machine turns into wall time.
    state.counters["cpu_us_per_decision"] = cpu * 1e6 / static_cast<double>(decided);
    state.ResumeTiming();
  }
}

void BM_Uploads_20Workers(benchmark::State& state) {
  logx::SetLevel(logx::Level::kWarn);
  logx::SetSink(nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    session s;
    if (!s.Start(0)) {
      state.SkipWithError("setup failed");
      return;
    }
    const std::string content(kUploadSize, 'b');
    std::vector<std::string> files;
    for (int i = 0; i < kUploads; ++i) {
      const std::string rel = "/home/up" + std::to_string(i) + ".bin";
      const std::string local = s.drive + rel;
      std::ofstream(local, std::ios::binary) << content;
      auto st = dirx::Stat(local);
      model::FileSystemItem it;
      it.Name = rel.substr(6);
      it.Size = st->Size;
      it.SetModifiedAt(model::Timestamp::FromTimePoint(st->ModTime));
      it.Commited = CommitedFlag::CommitedNo;
      if (!s.db->CreateFileSystemItem(rel, it)) {
        state.SkipWithError("database setup failed");
        return;
      }
      files.push_back(local);
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (auto err = s.engine->CheckChanges(s.root.Ctx(), "/home")) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    s.Drain(*s.uploadQueue, 20, true);
    const double client = Seconds(std::chrono::steady_clock::now() - t0);
    state.PauseTiming();

    // The reference: curl sends the same files, 20 at a time, into a folder of their own.
    const auto& srv = *s.server;
    const std::string cert = srv.CaFile();
    std::atomic<int> next{0}, failed{0};
    const auto c0 = std::chrono::steady_clock::now();
    std::vector<std::thread> curls;
    for (int w = 0; w < 20; ++w) {
      curls.emplace_back([&] {
        for (int i; (i = next.fetch_add(1)) < kUploads;) {
          const std::string url =
              "https://" + srv.Host() + "/oskel/v1/files/home/curl" + std::to_string(i) + ".bin";
          if (Run({"curl", "-s", "-f", "-o", "/dev/null", "--cacert", cert, "-H",
                   "Authorization: Bearer " + srv.Token(), "-F", R"(json={"type":"file"})", "-F",
                   "file=@" + files[static_cast<std::size_t>(i)], url}) != 0) {
            failed.fetch_add(1);
          }
        }
      });
    }
    for (auto& t : curls) t.join();
    const double curl = Seconds(std::chrono::steady_clock::now() - c0);
    if (failed.load() > 0) state.SkipWithError("curl failed");
    if (s.tree->Length() != 0) state.SkipWithError("uploads left in the tree");
    state.counters["client_files_per_s"] = kUploads / client;
    state.counters["without_queue_delay_per_s"] = kUploads / (client - 1.0);
    state.counters["curl_files_per_s"] = kUploads / curl;
    state.counters["client_vs_curl"] = curl / client;
    state.ResumeTiming();
  }
}

BENCHMARK(BM_Downloads_80Workers)
    ->ArgNames({"per_folder", "logged"})
    ->Args({100, 1})
    ->Args({10, 1})
    ->Args({100, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_Uploads_20Workers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
