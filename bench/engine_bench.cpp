// Decision engine: one large folder (grouping and the three passes) and a whole-tree initial
// sync. The reference beside each is the bare reading of the same listings from the same
// in-memory sources, which the engine cannot avoid.
//
//   engine_bench --benchmark_filter=OneFolder    CheckChanges, N local and N remote files
//   engine_bench --benchmark_filter=InitialSync  DoInitialSync, 1M files in 10k folders
#include <benchmark/benchmark.h>

#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "engine/memfs/memfs.h"
#include "engine/provider.h"
#include "engine/stack_thread.h"

namespace {

using treesync::CommitedFlag;
using treesync::Decision;
using treesync::LocalItem;
using treesync::RemoteItem;

struct Sides {
  std::shared_ptr<memfs::LocalTree> local = std::make_shared<memfs::LocalTree>();
  std::shared_ptr<memfs::RemoteTree> remote = std::make_shared<memfs::RemoteTree>();
};

// Concatenation without operator+ chains (which trip a false -Wrestrict in GCC 12 at -O3).
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// Resident and peak resident set of this process, in KiB, from /proc/self/status.
long procStatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Resets VmHWM to the current resident set, so the next peak belongs to what runs next.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// One folder with n local and n remote files, half of them on both sides and in step; the
// other local half is new (uploads), the other remote half is new (downloads).
const Sides& oneFolder(long n) {
  static std::map<long, Sides> cache;
  auto [it, fresh] = cache.try_emplace(n);
  if (!fresh) return it->second;
  Sides& s = it->second;
  for (long i = 0; i < n; ++i) {
    const std::string name = cat({"/home/big/file-", std::to_string(i), ".dat"});
    const std::string etag = cat({"etag-", std::to_string(i)});
    if (i % 2 == 0) {
      s.local->Add(LocalItem{name, false, etag, CommitedFlag::CommitedYes});
      s.remote->Add(RemoteItem{name, false, etag});
    } else {
      s.local->Add(LocalItem{name, false, "", CommitedFlag::CommitedNo});
      s.remote->Add(RemoteItem{cat({"/home/big/remote-", std::to_string(i), ".dat"}), false, etag});
    }
  }
  return s;
}

void BM_OneFolder_CheckChanges(benchmark::State& state) {
  const Sides& s = oneFolder(state.range(0));
  long decisions = 0;
  auto provider = treesync::NewProvider(
      s.local, s.remote,
      [&decisions](const contextx::Sync&, Decision) {
        ++decisions;
        return errorx::Error{};
      },
      true, true);
  auto [ctx, stop] = contextx::New();
  for (auto _ : state) {
    decisions = 0;
    if (auto err = provider->CheckChanges(ctx, "/home/big")) state.SkipWithError("check failed");
  }
  state.counters["decisions"] = static_cast<double>(decisions);
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_OneFolder_CheckChanges)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_OneFolder_ReferenceListOnly(benchmark::State& state) {
  const Sides& s = oneFolder(state.range(0));
  for (auto _ : state) {
    auto l = s.local->GetChildren("/home/big");
    auto r = s.remote->GetChildren("/home/big");
    benchmark::DoNotOptimize(l);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_OneFolder_ReferenceListOnly)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// /home/aXX/bYY: 100 x 100 = 10,000 leaf folders of 100 files each (1,000,000 files and
// 10,101 folders), committed and in step on both sides: the sync walks everything and decides
// nothing.
const Sides& wholeTree() {
  static Sides s = [] {
    Sides t;
    t.local->Add(LocalItem{"/home", true, "", CommitedFlag::CommitedYes});
    t.remote->Add(RemoteItem{"/home", true, "h"});
    for (int a = 0; a < 100; ++a) {
      const std::string pa = cat({"/home/a", std::to_string(a)});
      t.local->Add(LocalItem{pa, true, "", CommitedFlag::CommitedYes});
      t.remote->Add(RemoteItem{pa, true, "x"});
      for (int b = 0; b < 100; ++b) {
        const std::string pb = cat({pa, "/b", std::to_string(b)});
        t.local->Add(LocalItem{pb, true, "", CommitedFlag::CommitedYes});
        t.remote->Add(RemoteItem{pb, true, "y"});
        for (int f = 0; f < 100; ++f) {
          const std::string pf = cat({pb, "/file-", std::to_string(f), ".txt"});
          const std::string etag = cat({"e", std::to_string(a * 10000 + b * 100 + f)});
          t.local->Add(LocalItem{pf, false, etag, CommitedFlag::CommitedYes});
          t.remote->Add(RemoteItem{pf, false, etag});
        }
      }
    }
    return t;
  }();
  return s;
}

void BM_InitialSync_1MFilesIn10kFolders(benchmark::State& state) {
  const Sides& s = wholeTree();
  long decisions = 0;
  auto provider = treesync::NewProvider(
      s.local, s.remote,
      [&decisions](const contextx::Sync&, Decision) {
        ++decisions;
        return errorx::Error{};
      },
      true, true);
  auto [ctx, stop] = contextx::New();
  const long rssBefore = procStatusKiB("VmRSS");
  resetPeak();
  for (auto _ : state) {
    errorx::Error err;
    if (auto runErr = treesync::RunWithStack(treesync::kCheckStackBytes,
                                             [&] { err = provider->DoInitialSync(ctx); })) {
      state.SkipWithError("no thread");
    }
    if (err) state.SkipWithError("sync failed");
  }
  const long peak = procStatusKiB("VmHWM");
  state.counters["decisions"] = static_cast<double>(decisions);
  state.counters["tree_rss_MiB"] = static_cast<double>(rssBefore) / 1024.0;
  // What the sync itself added on top of the tree at its peak: one folder's lists per level.
  state.counters["sync_peak_extra_MiB"] = static_cast<double>(peak - rssBefore) / 1024.0;
  state.SetItemsProcessed(state.iterations() * static_cast<long>(s.local->Size()));
}
BENCHMARK(BM_InitialSync_1MFilesIn10kFolders)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime();  // the sync runs on a thread of its own

void BM_InitialSync_ReferenceListOnly(benchmark::State& state) {
  const Sides& s = wholeTree();
  for (auto _ : state) {
    // The same listings the sync reads, in the same order, without deciding anything.
    long items = 0;
    auto walk = [&](auto& self, const std::string& folder) -> void {
      auto l = s.local->GetChildren(folder);
      auto r = s.remote->GetChildren(folder);
      items += static_cast<long>(l->size() + r->size());
      for (const auto& it : *l) {
        if (it.Dir) self(self, it.RelativePath);
      }
    };
    walk(walk, "/");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_InitialSync_ReferenceListOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
