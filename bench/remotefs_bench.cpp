// The remote tree cache on a large drive, against the development server on loopback.
//
// The drive: under "/home", 100 folders of 99 sub-folders each (10,000 folders) with 10 files
// in every folder (100,000 files). The tree is written straight into the server's data folder
// (index.json), which takes a second instead of 110,000 uploads.
//
//   BuildParallel/L   the cache built from nothing by one refresh, 80 folder reads in flight,
//                     with L ms of added server latency per request (0: bare loopback).
//   BuildOneThread/L  the reference: the same folders read one after the other on one thread.
//   FetchPool/N       the same folders read by a plain pool of N threads, no cache.
//   SaveCacheFile   writing the cache file of that tree when the session stops.
//   LoadCacheFile   reading it back when the next session starts; the memory of the loaded
//                   tree (the same records a refresh builds).
//   Memory100kFolders  a tree of 100,000 folders with 10 files each, loaded from its cache file:
//                   the memory it holds.
//
// Run by hand: build/<dir>/bench/remotefs_bench (a few minutes on two cores).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <random>
#include <thread>

#include "app/internal/controller/user/remotefs/cache.h"
#include "app/internal/controller/user/remotefs/remotefs.h"
#include "tools/devserver/server.h"
#include "x/clockx/clockx.h"
#include "x/logx/logx.h"

// Live heap bytes allocated through operator new, to weigh the cached tree.
namespace {
std::atomic<std::int64_t> gLiveBytes{0};
}

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  gLiveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  gLiveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kTop = 100;
constexpr int kSub = 99;
constexpr int kFilesPerFolder = 10;
constexpr int kFolders = kTop + kTop * kSub;  // below "/home"

class silentSink : public logx::Sink {
 public:
  void Write(logx::Level, std::string_view) override {}
};

// Writes the server's index.json for the benchmark drive into dir.
void writeServerIndex(const fs::path& dir) {
  fs::create_directories(dir);
  const std::int64_t t = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() -
                         3600 * 1000;
  std::string out = "{\"nodes\":[";
  bool first = true;
  auto node = [&](const std::string& path, const std::string& name, bool folder, int i) {
    if (!first) out += ',';
    first = false;
    char etag[33];
    std::snprintf(etag, sizeof etag, "%032x", i);
    out += "{\"path\":\"" + path + "\",\"name\":\"" + name +
           "\",\"folder\":" + (folder ? "true" : "false") +
           ",\"owner\":\"bench\",\"createdAt\":" + std::to_string(t) +
           ",\"modifiedAt\":" + std::to_string(t) + ",\"syncLastModified\":" + std::to_string(t) +
           ",\"oldPath\":\"\",\"shared\":false,\"readOnly\":false,\"id\":\"\",\"size\":" +
           std::to_string(folder ? 0 : 1000 + i) + ",\"etag\":\"" + (folder ? "" : etag) +
           "\",\"blob\":\"\"}";
  };
  int counter = 0;
  for (const char* top : {"/", "/home", "/shares", "/trash"}) {
    node(top, std::string(top).substr(1), true, counter++);
  }
  auto files = [&](const std::string& folder) {
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::string name = "file" + std::to_string(f) + ".dat";
      node(folder + "/" + name, name, false, counter++);
    }
  };
  for (int a = 0; a < kTop; ++a) {
    std::string top = "/home/dir" + std::to_string(a);
    node(top, "dir" + std::to_string(a), true, counter++);
    files(top);
    for (int b = 0; b < kSub; ++b) {
      std::string sub = top + "/sub" + std::to_string(b);
      node(sub, "sub" + std::to_string(b), true, counter++);
      files(sub);
    }
  }
  out += "]}";
  std::ofstream(dir / "index.json", std::ios::binary | std::ios::trunc) << out;
}

// The development server with the benchmark drive, started once for all benchmarks.
struct fixture {
  fs::path dir;
  std::unique_ptr<devserver::Server> server;
  std::shared_ptr<api::Handle> api;

  static fixture& Get() {
    static fixture f;
    return f;
  }

 private:
  fixture() {
    logx::SetSink(std::make_shared<silentSink>());
    dir = fs::temp_directory_path() / ("remotefs_bench_" + std::to_string(std::random_device{}()));
    writeServerIndex(dir / "server");
    // Every kept-alive connection holds a server thread: room for 80 reads in flight plus the
    // client's idle connections.
    auto s = devserver::Server::Start({.dataDir = dir / "server", .threads = 128});
    if (!s) {
      std::fprintf(stderr, "devserver: %s\n", s.error().Message().c_str());
      std::abort();
    }
    server = std::move(*s);
    std::string token = server->Token();
    api =
        api::New({.host = server->Host(),
                  .getAccessToken = [token](const contextx::Sync&,
                                            bool) -> errorx::Result<std::string> { return token; },
                  .client = httpx::NewClient({.caFile = server->CertFile().string()})});
  }
};

struct session {
  clockx::ManualClock clock;
  contextx::Sync ctx;
  contextx::StopFunc stop;
  std::shared_ptr<remotefs::CheckChangesQueue> queue;
  std::shared_ptr<remotefs::Handle> fs;
  std::atomic<std::int64_t> folders{0};

  explicit session(const std::string& userPath) {
    std::tie(ctx, stop) = contextx::New(clock);
    queue = queuex::NewQueue<std::string, std::string>(ctx);
    fs = remotefs::New(
        ctx, fixture::Get().api, queue, "bench",
        [this](std::int64_t done, std::int64_t) { folders.store(done); }, userPath);
    clock.WaitForPending(1);
  }
  // One refresh; returns its duration.
  double Refresh() {
    auto t0 = std::chrono::steady_clock::now();
    clock.Advance(1s);
    clock.WaitForPending(1);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
};

// Makes the server answer each of the next requests `ms` milliseconds late: the round trip of a
// real network, which loopback does not have.
void addLatency(fixture& f, std::int64_t ms) {
  if (ms <= 0) return;
  for (int i = 0; i < kFolders + 4; ++i)
    f.server->faults().DelayNext("", std::chrono::milliseconds(ms));
}

void BM_BuildParallel(benchmark::State& state) {
  fixture& f = fixture::Get();
  for (auto _ : state) {
    addLatency(f, state.range(0));
    const std::string userPath = (f.dir / "parallel").string();
    fs::remove(userPath + "-cache.json");
    const auto requestsBefore = f.server->GetStats().requests;
    const auto handshakesBefore = f.server->GetStats().fullHandshakes;
    const auto resumedBefore = f.server->GetStats().resumedHandshakes;
    const std::int64_t liveBefore = gLiveBytes.load();
    auto s = std::make_unique<session>(userPath);
    const double seconds = s->Refresh();
    const std::int64_t liveAfter = gLiveBytes.load();
    state.SetIterationTime(seconds);
    if (!s->fs->IsOnline()) state.SkipWithError("refresh failed");
    state.counters["requests"] =
        static_cast<double>(f.server->GetStats().requests - requestsBefore);
    state.counters["folders_cached"] = static_cast<double>(s->folders.load());
    state.counters["tls_full"] =
        static_cast<double>(f.server->GetStats().fullHandshakes - handshakesBefore);
    state.counters["tls_resumed"] =
        static_cast<double>(f.server->GetStats().resumedHandshakes - resumedBefore);
    // Heap growth of the whole process: the tree plus the HTTP client's connection buffers.
    state.counters["heap_growth_MB"] = static_cast<double>(liveAfter - liveBefore) / 1e6;
    s->stop();
  }
}
BENCHMARK(BM_BuildParallel)
    ->Arg(0)
    ->Arg(5)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_BuildOneThread(benchmark::State& state) {
  fixture& f = fixture::Get();
  auto [ctx, stop] = contextx::New();
  for (auto _ : state) {
    state.PauseTiming();
    addLatency(f, state.range(0));
    state.ResumeTiming();
    std::int64_t folders = 0;
    std::deque<std::string> pending{"/"};
    std::vector<std::shared_ptr<const api::Folder>> listings;
    while (!pending.empty()) {
      std::string p = std::move(pending.front());
      pending.pop_front();
      auto item = f.api->GetMetadata(ctx, p);
      if (!item || !item->AsFolder()) {
        state.SkipWithError("fetch failed");
        break;
      }
      auto folder = std::make_shared<api::Folder>(*item->AsFolder());
      for (const auto& c : folder->Children) {
        if (c.Type != api::kTypeFile) pending.push_back((p == "/" ? "" : p) + "/" + c.Name);
      }
      listings.push_back(std::move(folder));
      ++folders;
    }
    state.counters["folders_read"] = static_cast<double>(folders);
  }
  stop();
}
BENCHMARK(BM_BuildOneThread)
    ->Arg(0)
    ->Arg(5)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same folders read by a plain pool of N threads, without the cache: what the file API
// client and the server give at that concurrency.
void BM_FetchPool(benchmark::State& state) {
  fixture& f = fixture::Get();
  auto [ctx, stop] = contextx::New();
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> pending{"/"};
    int busy = 0;
    std::int64_t folders = 0;
    bool failed = false;
    auto worker = [&] {
      std::unique_lock lock(mu);
      for (;;) {
        cv.wait(lock, [&] { return !pending.empty() || busy == 0 || failed; });
        if (pending.empty() || failed) return;
        std::string p = std::move(pending.front());
        pending.pop_front();
        ++busy;
        lock.unlock();
        auto item = f.api->GetMetadata(ctx, p);
        std::vector<std::string> subs;
        bool ok = item && item->AsFolder();
        if (ok) {
          for (const auto& c : item->AsFolder()->Children) {
            if (c.Type != api::kTypeFile) subs.push_back((p == "/" ? "" : p) + "/" + c.Name);
          }
        }
        lock.lock();
        --busy;
        ++folders;
        if (!ok) failed = true;
        for (auto& sp : subs) pending.push_back(std::move(sp));
        cv.notify_all();
      }
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    if (failed) state.SkipWithError("fetch failed");
    state.counters["folders_read"] = static_cast<double>(folders);
  }
  stop();
}
BENCHMARK(BM_FetchPool)
    ->Arg(8)
    ->Arg(80)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A cached tree of the benchmark drive, saved by a stopping session, then loaded by a new one.
void BM_SaveCacheFile(benchmark::State& state) {
  fixture& f = fixture::Get();
  const std::string userPath = (f.dir / "saved").string();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(userPath + "-cache.json");
    auto s = std::make_unique<session>(userPath);
    s->Refresh();
    state.ResumeTiming();
    s->stop();
    state.PauseTiming();
    state.counters["file_MB"] = static_cast<double>(fs::file_size(userPath + "-cache.json")) / 1e6;
    s.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SaveCacheFile)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LoadCacheFile(benchmark::State& state) {
  fixture& f = fixture::Get();
  const std::string userPath = (f.dir / "saved").string();
  if (!fs::exists(userPath + "-cache.json")) {
    state.SkipWithError("run BM_SaveCacheFile first");
    return;
  }
  for (auto _ : state) {
    const std::int64_t before = gLiveBytes.load();
    auto s = std::make_unique<session>(userPath);  // loads the file
    state.PauseTiming();
    state.counters["tree_MB"] = static_cast<double>(gLiveBytes.load() - before) / 1e6;
    const auto requestsBefore = f.server->GetStats().requests;
    s->Refresh();
    // Nothing changed on the server: the refresh after loading reads "/" only.
    state.counters["requests_after_load"] =
        static_cast<double>(f.server->GetStats().requests - requestsBefore);
    s->stop();
    s.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoadCacheFile)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 100,000 folders with 10 files each, written as a cache file and loaded by a session: the
// same records a refresh caches, without a million-item server.
void BM_Memory100kFolders(benchmark::State& state) {
  fixture& f = fixture::Get();
  constexpr int kBig = 100000;
  const std::string userPath = (f.dir / "big").string();
  {
    const api::Time t =
        std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    auto listing = [&](const std::string& name, int files, int folders, int base) {
      auto folder = std::make_shared<api::Folder>();
      folder->Name = name;
      folder->Owner = "bench";
      folder->Type = "folder";
      folder->CreatedAt = folder->ModifiedAt = t;
      folder->SyncLastModified = t - std::chrono::hours(1);
      for (int i = 0; i < folders; ++i) {
        api::FolderChild c;
        c.Name = "dir" + std::to_string(base + i);
        c.Type = "folder";
        c.CreatedAt = c.ModifiedAt = t;
        folder->Children.push_back(std::move(c));
      }
      for (int i = 0; i < files; ++i) {
        api::FolderChild c;
        c.Name = "file" + std::to_string(i) + ".dat";
        c.Type = "file";
        c.CreatedAt = c.ModifiedAt = t;
        c.Size = 1000 + i;
        char etag[33];
        std::snprintf(etag, sizeof etag, "%032x", i);
        c.Etag = etag;
        folder->Children.push_back(std::move(c));
      }
      return folder;
    };
    // "/home" holds 1000 folders of 99 sub-folders each (100,000 folders in all).
    auto root = std::make_shared<remotefs::cacheObject>();
    {
      auto rootListing = listing("", 0, 0, 0);
      auto withHome = std::make_shared<api::Folder>(*rootListing);
      api::FolderChild homeEntry;
      homeEntry.Name = "home";
      homeEntry.Type = "folder";
      withHome->Children.push_back(homeEntry);
      root->Folder = withHome;
    }
    auto home = std::make_shared<remotefs::cacheObject>();
    home->Folder = listing("home", 0, 1000, 0);
    for (int a = 0; a < 1000; ++a) {
      auto top = std::make_shared<remotefs::cacheObject>();
      top->Folder = listing("dir" + std::to_string(a), kFilesPerFolder, 99, 0);
      for (int b = 0; b < 99; ++b) {
        auto sub = std::make_shared<remotefs::cacheObject>();
        sub->Folder = listing("dir" + std::to_string(b), kFilesPerFolder, 0, 0);
        top->Children.emplace("dir" + std::to_string(b), sub);
      }
      home->Children.emplace("dir" + std::to_string(a), top);
    }
    root->Children.emplace("home", home);
    std::ofstream(userPath + "-cache.json", std::ios::binary | std::ios::trunc)
        << remotefs::encodeCache(root.get());
  }
  // The weight of one listed file entry, as a listing holds it.
  double bytesPerChild = 0;
  {
    const std::int64_t before = gLiveBytes.load();
    std::vector<api::FolderChild> entries;
    entries.reserve(kBig);
    for (int i = 0; i < kBig; ++i) {
      api::FolderChild c;
      c.Name = "file" + std::to_string(i % kFilesPerFolder) + ".dat";
      c.Type = "file";
      c.Size = 1000 + i;
      char etag[33];
      std::snprintf(etag, sizeof etag, "%032x", i);
      c.Etag = etag;
      entries.push_back(std::move(c));
    }
    bytesPerChild = static_cast<double>(gLiveBytes.load() - before) / kBig;
  }
  for (auto _ : state) {
    const std::int64_t before = gLiveBytes.load();
    auto s = std::make_unique<session>(userPath);
    const std::int64_t bytes = gLiveBytes.load() - before;
    state.counters["tree_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["folders"] = kBig;
    const double children = static_cast<double>(kBig + kBig * kFilesPerFolder);
    state.counters["listed_children"] = children;
    state.counters["bytes_per_child"] = bytesPerChild;
    // What a folder costs beyond the entries of all listings: its node, its place among its
    // parent's cached sub-folders and its listing record.
    state.counters["bytes_per_folder"] =
        (static_cast<double>(bytes) - children * bytesPerChild) / kBig;
    state.PauseTiming();
    s->stop();
    s.reset();
    state.ResumeTiming();
  }
  fs::remove(userPath + "-cache.json");
}
BENCHMARK(BM_Memory100kFolders)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(fixture::Get().dir, ec);
  return 0;
}
