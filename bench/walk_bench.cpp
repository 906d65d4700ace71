// Discovery walk: the first walk of a tree into an empty item database and a second walk of the
// same unchanged, committed tree, each beside a bare readdir+lstat walk of that tree.
//
// The tree is 100,000 files of 16 bytes in 1,000 folders ("/home/dNNN/fNNNNN"). The second walk
// runs on a tree whose records are committed and whose items are already in-sync placeholders,
// as after a finished synchronisation: it reads every record, checks every placeholder's state
// and queues every file for a hydration check, and writes nothing.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/internal/controller/user/discover/discover.h"
#include "app/internal/db/itemdb/itemdb.h"
#include "x/dirx/dirx.h"
#include "x/uuidx/uuidx.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

fs::path NewTempDir(const char* prefix) {
  auto id = uuidx::NewV4();
  fs::path dir = fs::temp_directory_path() / (std::string(prefix) + (id ? *id : "x"));
  fs::create_directories(dir);
  return dir;
}

// The drive folder with its tree; made once for all benchmarks.
const fs::path& Tree() {
  static const fs::path root = [] {
    fs::path r = NewTempDir("walk-bench-");
    const fs::path drive = r / "drive";
    for (int d = 0; d < kFolders; ++d) {
      const fs::path folder = drive / "home" / ("d" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        const std::string p = (folder / ("f" + std::to_string(d * kFilesPerFolder + f))).string();
        const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) {
          (void)!::write(fd, "0123456789abcdef", 16);
          ::close(fd);
        }
      }
    }
    return r;
  }();
  return root;
}

// The reference: a single-threaded readdir + lstat of every entry.
std::int64_t BareWalk(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::int64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string p = dir + "/" + std::string(name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    ++n;
    if (S_ISDIR(st.st_mode)) n += BareWalk(p);
  }
  ::closedir(d);
  return n;
}

void BM_Reference_ReaddirLstat(benchmark::State& state) {
  const std::string drive = (Tree() / "drive").string();
  std::int64_t items = 0;
  for (auto _ : state) items = BareWalk(drive);
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_Reference_ReaddirLstat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// One session's worth of walk dependencies over a database file of its own.
struct Session {
  explicit Session(const fs::path& dbBase) {
    std::tie(ctx, stop) = contextx::New();
    db = std::move(*itemdb::NewUserDB("bench", dbBase.string()));
    pathx = path::New("bench", (Tree() / "drive").string());
    sh = shell::New(ctx, *pathx, "bench", nullptr);
    pathx->SetShell(sh);
    hydration = queuex::NewQueue<std::string, std::string>(ctx, {.Delay = std::chrono::seconds(4)});
    // Without a watcher New cannot fail.
    d = std::move(*discover::New(ctx, discover::Options{.db = db.get(),
                                                        .pathx = pathx.get(),
                                                        .sub = "bench",
                                                        .lfs = nullptr,
                                                        .hydrationChecks = hydration,
                                                        .checkChangesQueue = nullptr,
                                                        .status = nullptr,
                                                        .sh = sh}));
  }
  ~Session() {
    d.reset();
    (void)db->Close();
    stop();
  }
  errorx::Error Walk() { return d->Walk(ctx, pathx->NewRemotePath("/")); }

  contextx::Sync ctx;
  contextx::StopFunc stop;
  std::unique_ptr<idb::DB> db;
  std::unique_ptr<path::Path> pathx;
  std::shared_ptr<shell::Shell> sh;
  std::shared_ptr<discover::StringQueue> hydration;
  std::unique_ptr<discover::Handle> d;
};

void BM_FirstWalk_EmptyDatabase(benchmark::State& state) {
  Tree();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dbDir = NewTempDir("walk-bench-db-");
    {
      Session s(dbDir / "A");
      state.ResumeTiming();
      if (auto err = s.Walk()) state.SkipWithError(err.Message().c_str());
      // Closing writes whatever the database still holds back, so it counts as the walk's work.
      (void)s.db->Close();
      state.PauseTiming();
    }
    fs::remove_all(dbDir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstWalk_EmptyDatabase)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SecondWalk_UnchangedTree(benchmark::State& state) {
  Tree();
  const fs::path dbDir = NewTempDir("walk-bench-db-");
  {
    Session s(dbDir / "A");
    // Record the tree, commit every record, and let one walk make every item an in-sync
    // placeholder, as a finished synchronisation leaves them.
    if (auto err = s.Walk()) state.SkipWithError(err.Message().c_str());
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder = "/home/d" + std::to_string(d);
      (void)s.db->UpdateFileSystemItem(folder, {.Commited = treesync::CommitedFlag::CommitedYes});
      for (int f = 0; f < kFilesPerFolder; ++f) {
        (void)s.db->UpdateFileSystemItem(
            folder + "/f" + std::to_string(d * kFilesPerFolder + f),
            {.Etag = "e", .Commited = treesync::CommitedFlag::CommitedYes});
      }
    }
    (void)s.db->UpdateFileSystemItem("/home", {.Commited = treesync::CommitedFlag::CommitedYes});
    if (auto err = s.Walk()) state.SkipWithError(err.Message().c_str());
  }
  Session s(dbDir / "A");  // a fresh session: nothing of the database is cached yet
  for (auto _ : state) {
    if (auto err = s.Walk()) state.SkipWithError(err.Message().c_str());
  }
  state.counters["hydration_checks"] = static_cast<double>(s.hydration->Len());

  // Where the time goes: each kind of per-file work of the walk once over every file, on one
  // thread, in milliseconds.
  std::vector<std::pair<std::string, dirx::Info>> files;
  files.reserve(kFolders * kFilesPerFolder);
  const std::string drive = (Tree() / "drive").string();
  auto timed = [](auto&& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  state.counters["part_lstat_ms"] = timed([&] {
    for (int d = 0; d < kFolders; ++d) {
      for (int f = 0; f < kFilesPerFolder; ++f) {
        const std::string rel =
            "/home/d" + std::to_string(d) + "/f" + std::to_string(d * kFilesPerFolder + f);
        if (auto info = dirx::Stat(drive + rel)) files.emplace_back(rel, *info);
      }
    }
  });
  state.counters["part_db_update_ms"] = timed([&] {
    for (const auto& [rel, info] : files) {
      (void)s.db->UpdateFileSystemItem(rel,
                                       {.Dir = info.Dir,
                                        .ModifiedAt = model::Timestamp::FromTimePoint(info.ModTime),
                                        .Size = info.Size});
    }
  });
  state.counters["part_placeholder_check_ms"] = timed([&] {
    for (const auto& [rel, info] : files) {
      if (auto h = cfapi::OpenFileForCfGetPlaceholderInfo(drive + rel)) {
        (void)cfapi::CfGetPlaceholderInfo(h->Get());
      }
    }
  });
  state.counters["part_hydration_add_ms"] = timed([&] {
    for (const auto& [rel, info] : files) {
      (void)s.hydration->Add(s.ctx, queuex::NewStringQueueItem(rel));
    }
  });
  fs::remove_all(dbDir);
}
BENCHMARK(BM_SecondWalk_UnchangedTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(Tree());
  return 0;
}
