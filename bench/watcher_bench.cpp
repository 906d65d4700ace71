// Directory watcher: delivery rate of creations beside the rate at which they are made, user
// memory per watched folder, and the cost of watching an existing tree beside a plain walk of it.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "x/chanx/chanx.h"
#include "x/uuidx/uuidx.h"
#include "x/windowsx/watcher.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 100000;
constexpr int kFileFolders = 100;
constexpr int kTreeTop = 100;  // 100 folders of 100 folders: 10,100 folders
constexpr int kTreeSub = 100;

fs::path NewTempDir(const char* prefix) {
  auto id = uuidx::NewV4();
  fs::path dir = fs::temp_directory_path() / (std::string(prefix) + (id ? *id : "x"));
  fs::create_directories(dir);
  return dir;
}

std::string Name(char prefix, int i) {
  std::string out(1, prefix);
  out += std::to_string(i);
  return out;
}

// Creates kFiles empty files spread over kFileFolders folders as fast as it can.
void MakeFiles(const fs::path& root) {
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = (root / Name('d', i % kFileFolders) / Name('f', i)).string();
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
}

fs::path MakeFileFolders() {
  fs::path root = NewTempDir("watcher-bench-files-");
  for (int d = 0; d < kFileFolders; ++d) fs::create_directory(root / Name('d', d));
  return root;
}

// Reference: the rate at which this process creates the files with nothing watching.
void BM_CreateFiles_Unwatched(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::path root = MakeFileFolders();
    state.ResumeTiming();
    MakeFiles(root);
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(kFiles),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CreateFiles_Unwatched)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same creations in a watched tree, timed until the last Create has been received.
void BM_CreateFiles_WatchedAndDelivered(benchmark::State& state) {
  std::int64_t lost = 0;
  std::int64_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path root = MakeFileFolders();
    auto watcher = windowsx::NewWatcher();
    if (!watcher || (*watcher)->Add(root.string())) {
      state.SkipWithError("watcher setup failed");
      return;
    }
    state.ResumeTiming();
    std::thread producer([&] { MakeFiles(root); });
    int created = 0;
    bool overflow = false;
    while (created < kFiles && !overflow) {
      windowsx::FSEvent ev;
      errorx::Error err;
      int got = chanx::Select(
          {chanx::Recv((*watcher)->Events(), &ev), chanx::Recv((*watcher)->Errors(), &err)});
      if (got == 1) overflow = true;
      if (got == 0 && ev.Op == windowsx::Create) ++created;
      if (got == 0) ++delivered;
    }
    producer.join();
    state.PauseTiming();
    if (overflow) ++lost;
    (void)(*watcher)->Close();
    watcher->reset();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  state.counters["creates/s"] = benchmark::Counter(static_cast<double>(kFiles),
                                                   benchmark::Counter::kIsIterationInvariantRate);
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["overflows"] = static_cast<double>(lost);
}
BENCHMARK(BM_CreateFiles_WatchedAndDelivered)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A tree of 10,100 folders shared by the tree benchmarks.
const fs::path& Tree() {
  static const fs::path root = [] {
    fs::path r = NewTempDir("watcher-bench-tree-");
    for (int a = 0; a < kTreeTop; ++a) {
      for (int b = 0; b < kTreeSub; ++b) fs::create_directories(r / Name('a', a) / Name('b', b));
    }
    return r;
  }();
  return root;
}
constexpr int kTreeFolders = 1 + kTreeTop + kTreeTop * kTreeSub;

// Reference: a plain walk that opens every folder of the tree and reads its entries.
void BM_Tree_PlainWalk(benchmark::State& state) {
  const fs::path& root = Tree();
  for (auto _ : state) {
    std::vector<std::string> pending{root.string()};
    int folders = 0;
    while (!pending.empty()) {
      std::string dir = std::move(pending.back());
      pending.pop_back();
      DIR* d = opendir(dir.c_str());
      if (d == nullptr) continue;
      ++folders;
      while (dirent* ent = readdir(d)) {
        std::string_view name = ent->d_name;
        if (name == "." || name == ".." || ent->d_type != DT_DIR) continue;
        pending.push_back(dir + "/" + ent->d_name);
      }
      closedir(d);
    }
    benchmark::DoNotOptimize(folders);
  }
  state.counters["folders"] = kTreeFolders;
}
BENCHMARK(BM_Tree_PlainWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// Adding a watch to the whole tree, which watches every folder in it.
void BM_Tree_AddWatch(benchmark::State& state) {
  const fs::path& root = Tree();
  for (auto _ : state) {
    state.PauseTiming();
    auto watcher = windowsx::NewWatcher();
    if (!watcher) {
      state.SkipWithError("watcher setup failed");
      return;
    }
    state.ResumeTiming();
    if ((*watcher)->Add(root.string())) {
      state.SkipWithError("add failed");
      return;
    }
    state.PauseTiming();
    watcher->reset();
    state.ResumeTiming();
  }
  state.counters["folders"] = kTreeFolders;
}
BENCHMARK(BM_Tree_AddWatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// User-space memory that the watcher holds per watched folder (the kernel's own record per
// inotify watch comes on top of it).
void BM_Tree_MemoryPerFolder(benchmark::State& state) {
  const fs::path& root = Tree();
  double perFolder = 0;
  for (auto _ : state) {
    auto watcher = windowsx::NewWatcher();
    if (!watcher) {
      state.SkipWithError("watcher setup failed");
      return;
    }
    const auto before = mallinfo2().uordblks;
    if ((*watcher)->Add(root.string())) {
      state.SkipWithError("add failed");
      return;
    }
    const auto after = mallinfo2().uordblks;
    perFolder = static_cast<double>(after - before) / kTreeFolders;
    watcher->reset();
  }
  state.counters["bytes/folder"] = perFolder;
}
BENCHMARK(BM_Tree_MemoryPerFolder)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(Tree(), ec);
  return 0;
}
