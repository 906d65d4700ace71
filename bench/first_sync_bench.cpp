// The first synchronisation of a whole drive by the command-line client, beside a plain program
// creating the same empty files.
//
// The drive: `folders` folders of `per_folder` empty files under "/home" of the development
// server (in this process, on loopback). The client is the real `kestrow sync` program in a
// child process with a fresh home folder, so its memory and CPU are its own. Measured:
// - files_per_s: files of the drive divided by the time from the program's start until every
//   decision of the first synchronisation has been carried out (placeholders created, items
//   committed in the database): the last time the program reported "items waiting: 0" before it
//   called the first synchronisation complete (its 1 s progress tick bounds the error);
// - ref_files_per_s and pct_of_reference: the reference, run just before in the same file
//   system: one folder after the other made with mkdir and filled with open(O_CREAT)+close;
// - sync_cpu_s: the program's CPU time (user + system) from its start until it called the first
//   synchronisation complete (about 2.5 s of settling included);
// - peak_rss_MiB: the program's peak resident memory from its start to the end of the idle windows;
// - idle_cpu_pct and idle_metadata_req_per_s: after the first synchronisation, with nothing to
//   do, the program's CPU time (user + system) over a 30 s window in percent of one core, and
//   the requests the server saw in that window per second. The window starts 5 s after the
//   work is done and so still holds the first synchronisation's tail: the item database keeps
//   each record it stored in its cache for 30 s and frees them in sweeps every 5 s, which for
//   100,000 records is most of the window's CPU;
// - idle_settled_cpu_pct: the same over the 30 s right after that window, when the cache has
//   let go of the first synchronisation's records: what the idle program costs from then on.
// After the run the local tree and the item database are counted: every file must be there,
// committed, or the benchmark reports an error instead of figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/devserver/seed.h"
#include "tools/synctest/fixture.h"
#include "tools/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string FolderName(int f) {
  return "/home/folder " + std::to_string(f);
}
std::string FileName(int i) {
  return "file " + std::to_string(i) + ".txt";
}

devserver::Seed Drive(int folders, int perFolder) {
  devserver::Seed seed;
  for (int f = 0; f < folders; ++f) {
    seed.folders.push_back(FolderName(f));
    for (int i = 0; i < perFolder; ++i) {
      seed.files.push_back({.path = FolderName(f) + "/" + FileName(i), .content = ""});
    }
  }
  return seed;
}

// The reference: the same tree of empty files made by a plain program. Returns the seconds.
double PlainCreate(const fs::path& root, int folders, int perFolder) {
  const auto t0 = Clock::now();
  for (int f = 0; f < folders; ++f) {
    const std::string dir = (root / FolderName(f).substr(1)).string();
    fs::create_directories(dir);
    for (int i = 0; i < perFolder; ++i) {
      const std::string file = dir + "/" + FileName(i);
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  return Seconds(Clock::now() - t0);
}

// User plus system CPU time of a process so far, from /proc.
std::chrono::duration<double> CpuOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  // Fields after the command name (which may hold spaces) start after the last ')'.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return std::chrono::duration<double>(static_cast<double>(utime + stime) /
                                       static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

// The high-water mark of a process's resident memory since it started its program, from /proc.
// (The rusage figure of a child also counts the pages it shared with this process between fork
// and exec: here that is the development server's whole drive.)
double PeakResidentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;  // in kB
  }
  return 0;
}

std::size_t CountFiles(const fs::path& root) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().filename() != "desktop.ini") ++n;
  }
  return n;
}

void BM_FirstSync(benchmark::State& state) {
  const int folders = static_cast<int>(state.range(0));
  const int perFolder = static_cast<int>(state.range(1));
  const int files = folders * perFolder;

  auto started =
      synctest::Fixture::Start({.seed = Drive(folders, perFolder), .client = KESTROW_PROGRAM});
  if (!started) return state.SkipWithError(started.error().Message().c_str());
  synctest::Fixture& f = **started;

  for (auto _ : state) {
    // The reference, beside the sync root in the same file system.
    const fs::path plain = f.Home() / "plain";
    const double refSeconds = PlainCreate(plain, folders, perFolder);
    fs::remove_all(plain);

    const auto t0 = Clock::now();
    // FIRST_SYNC_DEBUG=1 has the client log at debug level; FIRST_SYNC_KEEP=1 keeps its home
    // folder (database, cache file, log, sync root) after the run, as a failed count always does.
    if (std::getenv("FIRST_SYNC_KEEP")) f.KeepHome();
    std::vector<std::string> extra;
    if (std::getenv("FIRST_SYNC_DEBUG")) extra.push_back("--debug");
    auto client = f.StartClient(f.SyncArgs(extra));
    if (!client) return state.SkipWithError(client.error().Message().c_str());
    synctest::Process& p = **client;
    // Follows the output: the last "items waiting: 0" before the first synchronisation is
    // complete marks the end of the work.
    std::size_t scanned = 0;
    Clock::time_point lastZero{};
    bool complete = false;
    while (!complete) {
      complete = p.WaitForOutput("First synchronisation complete", 100ms, scanned);
      const std::string out = p.Output();
      for (std::size_t at = out.find("items waiting: 0\n", scanned); at != std::string::npos;
           at = out.find("items waiting: 0\n", at + 1)) {
        lastZero = Clock::now();
      }
      const std::size_t lineStart = out.rfind('\n');
      scanned = lineStart == std::string::npos ? 0 : lineStart + 1;
      if (!complete && p.OutputClosed()) {
        return state.SkipWithError(("the client ended:\n" + out).c_str());
      }
      if (Clock::now() - t0 > 60min) return state.SkipWithError("no first synchronisation");
    }
    if (lastZero == Clock::time_point{}) return state.SkipWithError("no end of the work seen");
    const double syncSeconds = Seconds(lastZero - t0);
    // The client's own CPU time up to here: on a shared machine a steadier figure than the rate.
    const double syncCpuSeconds = CpuOf(p.Pid()).count();

    // Idle: a few seconds to let the last checks pass, then a 30 s window.
    std::this_thread::sleep_for(5s);
    f.Server().Server().journal().Clear();
    const auto cpu0 = CpuOf(p.Pid());
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(30s);
    const auto cpu1 = CpuOf(p.Pid());
    const auto w1 = Clock::now();
    const double window = Seconds(w1 - w0);
    const auto requests = f.Server().Server().journal().Entries().size();
    // The settled window: the database's cache has let go of the records of the first
    // synchronisation (stored at the latest when the work was done, 35 s ago).
    std::this_thread::sleep_for(30s);
    const auto cpu2 = CpuOf(p.Pid());
    const double settledWindow = Seconds(Clock::now() - w1);
    const double peakMiB = PeakResidentMiB(p.Pid());

    auto code = synctest::Fixture::StopClient(p);
    if (!code || *code != 0) return state.SkipWithError("the client did not stop cleanly");

    const std::size_t local = CountFiles(f.Root() / "home");
    auto db = f.Database();
    if (!db) return state.SkipWithError(db.error().Message().c_str());
    std::size_t committed = 0;
    for (const auto& [path, item] : *db) {
      if (!item.dir && item.committed && path.starts_with("/home/folder ")) ++committed;
    }
    if (local != static_cast<std::size_t>(files) || committed != static_cast<std::size_t>(files)) {
      const std::string what = std::to_string(local) + " local files and " +
                               std::to_string(committed) + " committed records of " +
                               std::to_string(files) + "; the client's home stays in " +
                               f.Home().string();
      f.KeepHome();
      return state.SkipWithError(what.c_str());
    }

    state.SetIterationTime(syncSeconds);
    state.counters["files_per_s"] = files / syncSeconds;
    state.counters["ref_files_per_s"] = files / refSeconds;
    state.counters["pct_of_reference"] = 100.0 * refSeconds / syncSeconds;
    state.counters["sync_cpu_s"] = syncCpuSeconds;
    state.counters["peak_rss_MiB"] = peakMiB;
    state.counters["idle_cpu_pct"] = 100.0 * (cpu1 - cpu0).count() / window;
    state.counters["idle_settled_cpu_pct"] = 100.0 * (cpu2 - cpu1).count() / settledWindow;
    state.counters["idle_metadata_req_per_s"] = static_cast<double>(requests) / window;
    std::cerr << "first synchronisation of " << files << " files: " << syncSeconds
              << " s; reference " << refSeconds << " s\n";
  }
}
// 1,000 folders of 100 files is the figure that matters; 10 x 100 checks the benchmark itself.
BENCHMARK(BM_FirstSync)
    ->ArgNames({"folders", "per_folder"})
    ->Args({1000, 100})
    ->Args({10, 100})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
