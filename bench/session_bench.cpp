// Start and stop of a whole user session (user::New) whose tree holds 100,000 items, with the
// item database, the remote tree cache and the local tree already in place from an earlier
// session, against the in-process development server.
//
// Start: from the call of New until New has returned (setup done, the main task enters its
// main loop), and until the main loop's initial synchronisation is over (the walk of the local
// tree and the engine's comparison of the whole tree; from then on the loop takes folders from
// the check-changes queue). Required: the main loop running within 2 s.
// Stop: 200 new local folders make 200 decisions that create folders on the server, each of
// which the server holds back; once 80 of them are in the hands of the 80 decision workers
// (taken out of their queue and not done), the user is removed and the time until every task of
// the session has ended is measured. Required: within 2 s.
//
// The first (unmeasured) session synchronises the planted drive, which takes a minute or two.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/internal/controller/user/session.h"
#include "tools/devserver/seed.h"
#include "tools/testkit/server.h"
#include "tools/testkit/testkit.h"
#include "x/logx/logx.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
// Folders of 100 items: the folder and 99 files.
constexpr int kFilesPerFolder = 99;
constexpr int kBusyFolders = 200;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Empty files: their placeholders are complete at once, so the first session spends its time
// on the 100,000 decisions and not on transfers.
devserver::Seed Drive(int items) {
  devserver::Seed seed;
  for (int f = 0; f < items / (kFilesPerFolder + 1); ++f) {
    const std::string folder = "/home/f" + std::to_string(f);
    seed.folders.push_back(folder);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      seed.files.push_back({.path = folder + "/file" + std::to_string(i), .content = ""});
    }
  }
  return seed;
}

// Waits, looking every 10 ms, until cond holds or limit passes; false on the limit.
template <class Cond>
bool WaitFor(Cond cond, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Idle for 3 s in a row: longer than file-system events wait before they are handled.
bool WaitSettled(const user::handle& h, Clock::duration limit) {
  auto since = Clock::time_point::max();
  return WaitFor(
      [&] {
        if (!h.GetActivity().Idle()) {
          since = Clock::time_point::max();
          return false;
        }
        if (since == Clock::time_point::max()) since = Clock::now();
        return Clock::now() - since >= 3s;
      },
      limit);
}

void BM_SessionStartAndStop(benchmark::State& state) {
  // Info would write a line for every one of the 100,000 items.
  logx::SetLevel(state.range(0) >= 100'000 ? logx::Level::kWarn : logx::Level::kDebug);
  testkit::TempDir home("session-bench");
  ::setenv("HOME", home.Path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", home.Join(".config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", home.Join(".state").c_str(), 1);
  auto server = testkit::DevServer::Start();
  if (!server) return state.SkipWithError(server.error().Message().c_str());
  if (auto err = devserver::Plant((*server)->Server().storage(),
                                  Drive(static_cast<int>(state.range(0))))) {
    return state.SkipWithError(err.Message().c_str());
  }
  const user::NewOptions options{.server = {.host = (*server)->Host(),
                                            .caFile = (*server)->CaFile(),
                                            .getAccessToken = (*server)->TokenSource()}};
  testkit::RootContext root;

  // The first session brings the drive down: database, cache and local tree are then in place.
  {
    auto [ctx, stop] = root.Ctx().WithCancel();
    const auto t0 = Clock::now();
    auto first = user::New(ctx, kUser, nullptr, nullptr, options);
    if (!first) return state.SkipWithError(first.error().Message().c_str());
    if (!WaitSettled(**first, 30min)) return state.SkipWithError("first sync did not settle");
    std::cerr << "first synchronisation of " << state.range(0)
              << " items: " << ms(Clock::now() - t0) / 1000 << " s\n";
    stop();
  }
  const fs::path rootFolder = home.Path() / "Vantoro-Drive" / kUser;

  for (auto _ : state) {
    auto [ctx, stop] = root.Ctx().WithCancel();
    const auto t0 = Clock::now();
    auto session = user::New(ctx, kUser, nullptr, nullptr, options);
    const auto setUp = Clock::now();
    if (!session) return state.SkipWithError(session.error().Message().c_str());
    const user::handle& h = **session;
    if (!WaitFor([&] { return h.GetActivity().initialSyncDone; }, 10min)) {
      return state.SkipWithError("initial synchronisation did not finish");
    }
    const auto looping = Clock::now();
    std::cerr << "start: New returned after " << ms(setUp - t0)
              << " ms, initial synchronisation done after " << ms(looping - t0) << " ms\n";

    // 200 folder creations on the server, each held there: 80 end up in the workers' hands.
    for (int i = 0; i < kBusyFolders; ++i) {
      const std::string name = "busy" + std::to_string(i);
      (*server)->Server().faults().DelayNext("/home/" + name, 10min);
      fs::create_directory(rootFolder / "home" / name);
    }
    // A new folder makes only its own content checked; a new file makes its folder checked,
    // which finds the 200 folders missing on the server.
    std::ofstream(rootFolder / "home" / "busy.txt") << "busy";
    // Every worker holds one when 120 (121 with the queue's out slot) are left waiting and that
    // stays so (the queue passes 120 only briefly while it fills, a second before any item is due).
    const auto& q = h.Queues();
    auto leftWaiting = [&] {
      const std::size_t n = q.decision->Len();  // waiting items plus the one in the out slot
      return n >= kBusyFolders - 80 && n <= kBusyFolders - 80 + 1;
    };
    if (!WaitFor(
            [&] {
              static auto said = Clock::now();
              if (Clock::now() - said > 5s) {
                said = Clock::now();
                std::cerr << "waiting: " << q.decision->Len() << " queued, "
                          << q.decisionTree->Length() << " in the tree\n";
              }
              if (!leftWaiting()) return false;
              std::this_thread::sleep_for(200ms);
              return leftWaiting();
            },
            5min)) {
      return state.SkipWithError("the workers did not all get busy");
    }
    const auto busy = Clock::now();
    stop();
    const auto stopped = Clock::now();
    (*server)->Server().faults().Clear();

    state.SetIterationTime(std::chrono::duration<double>(stopped - t0).count());
    state.counters["start_new_ms"] = ms(setUp - t0);
    state.counters["start_initial_sync_ms"] = ms(looping - t0);
    state.counters["stop_80_busy_ms"] = ms(stopped - busy);
  }
}
// 100,000 items is the figure that matters; 1,000 checks the benchmark itself in seconds.
BENCHMARK(BM_SessionStartAndStop)
    ->Arg(100'000)
    ->Arg(1'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
