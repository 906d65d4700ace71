// File-system events: a burst of 10,000 new files in one folder, seen by the system's directory
// watcher, settles into the item database in a few batches, each ending with one check of the
// folder. Beside it, the reference: recording the same 10,000 files with one walk of the folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/internal/controller/user/discover/discover.h"
#include "app/internal/db/itemdb/itemdb.h"
#include "tools/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kFiles = 10'000;

// One user's discovery component over a fresh storage folder with an empty /home/burst.
struct session {
  testkit::TempDir tmp{"discover_events_bench"};
  testkit::RootContext root;
  std::unique_ptr<idb::DB> db;
  std::shared_ptr<path::Path> pathx;
  std::shared_ptr<shell::Shell> sh;
  std::shared_ptr<localfs::LocalFS> lfs;
  std::shared_ptr<discover::StringQueue> hydration;
  std::shared_ptr<discover::StringQueue> checkChanges;
  std::unique_ptr<discover::Handle> d;

  explicit session(bool watch) {
    fs::create_directories(tmp / "drive/home/burst");
    db = std::move(*itemdb::NewUserDB("A", tmp.Join("A")));
    pathx = path::New("bench", tmp.Join("drive"));
    sh = shell::New(root.Ctx(), *pathx, "bench", nullptr);
    pathx->SetShell(sh);
    lfs = localfs::New(root.Ctx(), {.db = db.get(), .pathx = pathx.get(), .sub = "bench"});
    hydration = queuex::NewQueue<std::string, std::string>(root.Ctx(), {.Delay = 4s});
    checkChanges = queuex::NewQueue<std::string, std::string>(root.Ctx());
    d = std::move(*discover::New(
        root.Ctx(), {.db = db.get(),
                     .pathx = pathx.get(),
                     .sub = "bench",
                     .lfs = lfs,
                     .hydrationChecks = hydration,
                     .checkChangesQueue = checkChanges,
                     .sh = sh,
                     .newWatcher = watch ? discover::NewWatcherFunc(discover::NewSystemWatcher)
                                         : discover::NewWatcherFunc()}));
    (void)d->Walk(root.Ctx(), pathx->NewRemotePath("/"));
  }
  ~session() {
    root.Stop();
    d.reset();
    (void)db->Close();
  }
  void createFiles() {
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream(tmp / ("drive/home/burst/file-" + std::to_string(i) + ".txt")) << i;
    }
  }
  std::size_t recorded() {
    auto folder = db->GetFileSystemItem("/home/burst");
    return folder ? folder->Children.size() : 0;
  }
};

void BM_BurstOfNewFilesThroughEvents(benchmark::State& state) {
  for (auto _ : state) {
    session s(true);
    const auto start = Steady::now();
    s.createFiles();
    const auto created = Steady::now();
    // Every batch ends by queueing a check of the folder: count them until all files are in.
    int checks = 0;
    while (s.recorded() < kFiles) {
      queuex::ItemPtr<std::string, std::string> item;
      clockx::Timer bound = clockx::Real().NewTimer(60s);
      if (chanx::Select({chanx::Recv(s.checkChanges->Out(), &item), chanx::Recv(bound.C())}) != 0) {
        state.SkipWithError("the burst did not settle within 60 s of quiet");
        break;
      }
      bound.Stop();
      if (item->Value() == "/home/burst") ++checks;
    }
    const auto settled = Steady::now();
    state.counters["checks_of_folder"] = checks;
    state.counters["create_s"] = std::chrono::duration<double>(created - start).count();
    state.counters["settle_s"] = std::chrono::duration<double>(settled - start).count();
  }
}
BENCHMARK(BM_BurstOfNewFilesThroughEvents)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Reference: the same files recorded by one walk of the folder, without a watcher.
void BM_WalkOfTheSameFolderReference(benchmark::State& state) {
  for (auto _ : state) {
    session s(false);
    s.createFiles();
    const auto start = Steady::now();
    (void)s.d->Walk(s.root.Ctx(), s.pathx->NewRemotePath("/home/burst"));
    state.counters["walk_s"] = std::chrono::duration<double>(Steady::now() - start).count();
    if (s.recorded() != kFiles) state.SkipWithError("walk missed files");
  }
}
BENCHMARK(BM_WalkOfTheSameFolderReference)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
