// Keyed delay queue and select: throughput, latency and memory, beside a bare mutex and
// condition-variable hand-over between two threads (the reference).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "x/chanx/chanx.h"
#include "x/contextx/contextx.h"
#include "x/queuex/queuex.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

std::vector<std::string> Keys(std::size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) keys.push_back("/home/folder/file-" + std::to_string(i));
  return keys;
}

// Items per second through a Delay-0 queue: one producer thread, one consumer.
void BM_QueueThroughput(benchmark::State& state) {
  auto [ctx, stop] = contextx::New();
  auto q = queuex::NewQueue<std::string, std::string>(ctx);
  const auto keys = Keys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::thread producer([&] {
      for (const auto& k : keys) (void)q->Add(ctx, queuex::NewStringQueueItem(k));
    });
    for (std::size_t i = 0; i < keys.size(); ++i) benchmark::DoNotOptimize(q->Out().Recv());
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  stop();
}
BENCHMARK(BM_QueueThroughput)->Arg(10'000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Time from Add to receipt by a consumer waiting on another thread; reports the median.
void BM_QueueAddToReceiptLatency(benchmark::State& state) {
  auto [ctx, stop] = contextx::New();
  auto q = queuex::NewQueue<std::string, std::string>(ctx);
  auto received = chanx::Chan<Steady::time_point>::Make(0);
  auto [cctx, stopConsumer] = ctx.WithCancel();
  const errorx::Error started = contextx::Go(cctx, [&, cctx = cctx] {
    for (;;) {
      queuex::ItemPtr<std::string, std::string> item;
      if (chanx::Select({chanx::Recv(cctx.Done()), chanx::Recv(q->Out(), &item)}) == 0) return;
      received.Send(Steady::now());
    }
  });
  if (started) {
    state.SkipWithError(started.Message().c_str());
    return;
  }
  std::vector<double> micros;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto before = Steady::now();
    (void)q->Add(ctx, queuex::NewStringQueueItem(std::to_string(i++)));
    const auto at = received.Recv();
    micros.push_back(std::chrono::duration<double, std::micro>(*at - before).count());
  }
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  stopConsumer();
  stop();
}
BENCHMARK(BM_QueueAddToReceiptLatency)->UseRealTime();

// Adding and re-adding keys while 100k distinct keys wait (Delay of an hour).
void BM_QueueAddWith100kWaitingKeys(benchmark::State& state) {
  auto [ctx, stop] = contextx::New();
  auto q = queuex::NewQueue<std::string, std::string>(ctx, {.Delay = 1h});
  const auto keys = Keys(100'000);
  for (const auto& k : keys) (void)q->Add(ctx, queuex::NewStringQueueItem(k));
  std::size_t i = 0;
  for (auto _ : state) {
    (void)q->Add(ctx, queuex::NewStringQueueItem(keys[i++ % keys.size()]));
  }
  state.counters["waiting"] = static_cast<double>(q->Len());
  state.SetItemsProcessed(state.iterations());
  stop();
}
BENCHMARK(BM_QueueAddWith100kWaitingKeys);

// Heap bytes per waiting entry beyond the key text, for 1M waiting keys.
void BM_QueueMemoryPerWaitingKey(benchmark::State& state) {
  const std::size_t n = 1'000'000;
  for (auto _ : state) {
    auto keys = Keys(n);
    std::size_t keyText = 0;
    for (const auto& k : keys) keyText += k.capacity() + 1;
    auto [ctx, stop] = contextx::New();
    auto q = queuex::NewQueue<std::string, std::string>(ctx, {.Delay = 1h});
    const auto before = mallinfo2().uordblks;
    for (auto& k : keys) (void)q->Add(ctx, queuex::NewStringQueueItem(std::move(k)));
    const auto after = mallinfo2().uordblks;
    // The key texts were allocated before and move into the items, so the growth is the
    // queue's own cost per entry: item, order list node and index node.
    state.counters["bytes_per_entry_beyond_key"] =
        static_cast<double>(after - before) / static_cast<double>(n);
    state.counters["key_text_bytes_per_entry"] =
        static_cast<double>(keyText) / static_cast<double>(n);
    stop();
  }
}
BENCHMARK(BM_QueueMemoryPerWaitingKey)->Iterations(1)->Unit(benchmark::kMillisecond);

// One value handed from one thread to another through a capacity-0 channel, each side using
// a two-case select with a context's end.
void BM_SelectHandOver(benchmark::State& state) {
  auto [ctx, stop] = contextx::New();
  auto ch = chanx::Chan<int>::Make(0);
  const int n = 100'000;
  for (auto _ : state) {
    std::thread sender([&] {
      for (int i = 0; i < n; ++i) {
        int v = i;
        chanx::Select({chanx::Send(ch, &v), chanx::Recv(ctx.Done())});
      }
    });
    for (int i = 0; i < n; ++i) {
      int v = 0;
      chanx::Select({chanx::Recv(ch, &v), chanx::Recv(ctx.Done())});
      benchmark::DoNotOptimize(v);
    }
    sender.join();
  }
  state.SetItemsProcessed(state.iterations() * n);
  stop();
}
BENCHMARK(BM_SelectHandOver)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: a one-slot hand-over with a bare mutex and two condition variables.
void BM_BareConditionVariableHandOver(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable filled, emptied;
  std::optional<int> slot;
  const int n = 100'000;
  for (auto _ : state) {
    std::thread sender([&] {
      for (int i = 0; i < n; ++i) {
        std::unique_lock lock(mu);
        emptied.wait(lock, [&] { return !slot; });
        slot = i;
        filled.notify_one();
      }
    });
    for (int i = 0; i < n; ++i) {
      std::unique_lock lock(mu);
      filled.wait(lock, [&] { return slot.has_value(); });
      benchmark::DoNotOptimize(*slot);
      slot.reset();
      emptied.notify_one();
    }
    sender.join();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BareConditionVariableHandOver)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
