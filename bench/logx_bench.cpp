// The process-wide logger under many writers, beside a plain reference:
//   - BM_LogEntries_80Threads: 80 threads write 10,000 Warn entries of the decision workers'
//     size (message and two fields) through logx to standard error;
//   - BM_PlainWrites_80Threads: the same threads write the same lines, rendered beforehand,
//     with one write each to the same standard error.
// Where standard error goes decides much of the cost: run with 2>/dev/null, 2>file and
// 2>&1 | cat >/dev/null (a pipe) to see each.
#include <benchmark/benchmark.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "x/logx/logx.h"

namespace {

constexpr int kThreads = 80;
constexpr int kEntries = 10'000;

std::string PathOf(int i) {
  return "/home/f" + std::to_string(i / 100) + "/file" + std::to_string(i % 100);
}

void BM_LogEntries_80Threads(benchmark::State& state) {
  logx::SetSink(nullptr);
  logx::SetLevel(logx::Level::kInfo);
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
      pool.emplace_back([t] {
        for (int i = t; i < kEntries; i += kThreads) {
          logx::Warn("Setting pin state", logx::String("relative_path", PathOf(i)),
                     logx::String("user", "bench-user"));
        }
      });
    }
    for (auto& th : pool) th.join();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_PlainWrites_80Threads(benchmark::State& state) {
  std::vector<std::string> lines;
  lines.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    const logx::Field fields[] = {logx::String("relative_path", PathOf(i)),
                                  logx::String("user", "bench-user")};
    lines.push_back(logx::Render(logx::Level::kWarn, "Setting pin state", fields) + "\n");
  }
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
      pool.emplace_back([t, &lines] {
        for (int i = t; i < kEntries; i += kThreads) {
          const std::string& l = lines[static_cast<std::size_t>(i)];
#ifdef _WIN32
          std::fwrite(l.data(), 1, l.size(), stderr);
#else
          benchmark::DoNotOptimize(::write(2, l.data(), l.size()));
#endif
        }
      });
    }
    for (auto& th : pool) th.join();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_LogEntries_80Threads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainWrites_80Threads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
