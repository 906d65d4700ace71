// Decision tree queue: decisions spread over 1,000 folders are added, handed out and
// succeeded, beside two references: a plain locked FIFO (what a queue without ordering costs)
// and a tree that searches depth-first on every hand-out, which grows quadratically once the
// decisions handed out pile up.
#include <benchmark/benchmark.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/internal/controller/user/decision_storage/decision_storage.h"

namespace {

using treesync::Decision;

constexpr std::size_t kFolders = 1'000;

std::vector<Decision> Decisions(std::size_t n) {
  std::vector<Decision> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].RelativePath =
        "/home/folder-" + std::to_string(i % kFolders) + "/file-" + std::to_string(i / kFolders);
    out[i].Flag = treesync::DecisionFlag::DecisionDownloadRemote;
    out[i].RemoteValidEtag = "etag-" + std::to_string(i);
  }
  return out;
}

// The decision watcher's pattern: every decision is handed out as soon as it may run, and the
// workers succeed them later, so all of them are under way at once.
void BM_TreeAllHandedOutThenSucceeded(benchmark::State& state) {
  const auto decisions = Decisions(static_cast<std::size_t>(state.range(0)));
  auto [ctx, stop] = contextx::New();
  for (auto _ : state) {
    auto q = decision_storage::New(ctx, "bench");
    for (const auto& d : decisions) (void)q->Add(ctx, d);
    std::vector<Decision> out;
    out.reserve(decisions.size());
    for (auto d = q->GetNext(ctx); d; d = q->GetNext(ctx)) out.push_back(std::move(*d));
    for (const auto& d : out) (void)q->Succeed(ctx, d);
    if (out.size() != decisions.size() || q->Length() != 0) state.SkipWithError("lost decisions");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  stop();
}
BENCHMARK(BM_TreeAllHandedOutThenSucceeded)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A window of 80 decisions under way, as with 80 workers that each finish one and take one.
void BM_TreeWorkerWindow(benchmark::State& state) {
  const auto decisions = Decisions(static_cast<std::size_t>(state.range(0)));
  auto [ctx, stop] = contextx::New();
  for (auto _ : state) {
    auto q = decision_storage::New(ctx, "bench");
    for (const auto& d : decisions) (void)q->Add(ctx, d);
    std::deque<Decision> running;
    for (;;) {
      while (running.size() < 80) {
        auto d = q->GetNext(ctx);
        if (!d) break;
        running.push_back(std::move(*d));
      }
      if (running.empty()) break;
      (void)q->Succeed(ctx, running.front());
      running.pop_front();
    }
    if (q->Length() != 0) state.SkipWithError("lost decisions");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  stop();
}
BENCHMARK(BM_TreeWorkerWindow)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Reference: a mutex and a deque, no ordering between paths at all.
void BM_LockedFifoReference(benchmark::State& state) {
  const auto decisions = Decisions(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::mutex mu;
    std::deque<Decision> fifo;
    for (const auto& d : decisions) {
      std::lock_guard lock(mu);
      fifo.push_back(d);
    }
    std::vector<Decision> out;
    for (;;) {
      std::lock_guard lock(mu);
      if (fifo.empty()) break;
      out.push_back(std::move(fifo.front()));
      fifo.pop_front();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LockedFifoReference)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Reference: the same tree searched depth-first from the root on every hand-out.
struct dfsNode {
  std::unique_ptr<Decision> decision;
  bool processing = false;
  std::map<std::string, std::unique_ptr<dfsNode>, std::less<>> children;
};

dfsNode* DfsFind(dfsNode& n) {
  if (n.decision) {
    if (n.processing) return nullptr;
    return &n;
  }
  for (auto& [name, child] : n.children) {
    if (dfsNode* found = DfsFind(*child)) return found;
  }
  return nullptr;
}

void BM_DepthFirstSearchReference(benchmark::State& state) {
  const auto decisions = Decisions(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    dfsNode root;
    for (const auto& d : decisions) {
      dfsNode* n = &root;
      std::string_view rest = std::string_view(d.RelativePath).substr(1);
      for (;;) {
        const auto slash = rest.find('/');
        auto& child = n->children[std::string(rest.substr(0, slash))];
        if (!child) child = std::make_unique<dfsNode>();
        n = child.get();
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
      n->decision = std::make_unique<Decision>(d);
    }
    std::size_t handed = 0;
    while (dfsNode* n = DfsFind(root)) {
      n->processing = true;
      ++handed;
    }
    benchmark::DoNotOptimize(handed);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DepthFirstSearchReference)
    ->Arg(5'000)
    ->Arg(10'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
