// File API client against the development server on loopback, each beside the same transfer
// done by the curl program:
//   - downloading a 1 GiB file through DownloadFile vs. curl -s -o /dev/null;
//   - uploading a 1 GiB file through UploadFile vs. curl -F, with the client's resident memory;
//   - GetMetadata of a folder of 1,000 children from 8 threads, with the connections opened and
//     the TLS handshakes the server counted.
// The server runs as a child process, so the resident memory figures are the client's alone.
// The 1 GiB file is written once to /tmp and reused.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "app/internal/api/api.h"
#include "bench/devserver_child.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using benchdev::DevServer;
using benchdev::EnsureBigFile;
using benchdev::kBigFile;
using benchdev::kBigSize;
using benchdev::Run;

std::uint64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

struct Fixture {
  DevServer server;
  std::shared_ptr<httpx::Client> client;
  std::unique_ptr<api::Handle> handle;
  contextx::Sync ctx;
  contextx::StopFunc stop;

  Fixture() {
    EnsureBigFile();
    server.Start();
    client = httpx::NewClient({.caFile = server.cert});
    handle = api::New(
        {.host = server.host,
         .getAccessToken = [this](const contextx::Sync&, bool) -> errorx::Result<std::string> {
           return server.token;
         },
         .client = client});
    std::tie(ctx, stop) = contextx::New();
    // The file to download, and a folder of 1,000 children; both kept across runs.
    auto big = handle->GetMetadata(ctx, "/home");
    bool haveBig = false, haveFolder = false;
    if (big && big->AsFolder()) {
      for (const auto& c : big->AsFolder()->Children) {
        haveBig |= c.Name == "big.bin" && c.Size == kBigSize;
        haveFolder |= c.Name == "thousand";
      }
    }
    if (!haveBig) Upload("/home/big.bin", kBigFile.string());
    if (!haveFolder) {
      (void)handle->CreateDirectory(ctx, "/home/thousand");
      std::string small = "/tmp/oskel-bench-small.txt";
      std::ofstream(small) << "small";
      for (int i = 0; i < 1000; ++i)
        Upload("/home/thousand/file-" + std::to_string(i) + ".txt", small);
    }
  }
  ~Fixture() { stop(); }

  void Upload(const std::string& remote, const std::string& local) {
    auto file = api::OpenFile(local);
    auto etag = handle->UploadFile(ctx, remote, **file, nullptr);
    if (!etag) {
      std::cerr << "upload failed: " << etag.error().Message() << "\n";
      std::abort();
    }
  }
  // Removes an uploaded copy so the disk does not fill up.
  void Remove(const std::string& remote) {
    (void)handle->DeleteItem(ctx, remote);
    auto name = remote.substr(remote.rfind('/'));
    (void)handle->DeleteItem(ctx, "/trash" + name);
  }
};

Fixture& F() {
  static Fixture fixture;
  return fixture;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Each iteration downloads the file once through DownloadFile and once with curl, in turns
// first, so both see the same machine load; an untimed download first brings the server's copy
// into the page cache. The counters give both rates and their ratio.
void BM_Download_ClientVsCurl(benchmark::State& state) {
  auto& f = F();
  std::vector<std::byte> buf(1 << 20);
  auto viaClient = [&]() -> bool {
    auto body = f.handle->DownloadFile(f.ctx, "/home/big.bin", 0, 0);
    if (!body) return false;
    std::uint64_t total = 0;
    while (true) {
      auto n = (*body)->Read(buf);
      if (!n) return false;
      if (*n == 0) break;
      total += *n;
    }
    return total == kBigSize;
  };
  auto viaCurl = [&] {
    return Run({"curl", "-s", "-o", "/dev/null", "--cacert", f.server.cert, "-H",
                "Authorization: Bearer " + f.server.token,
                f.server.Url("/home/big.bin?download=true")}) == 0;
  };
  if (!viaCurl()) {
    state.SkipWithError("curl failed");
    return;
  }
  double client = 0, curl = 0;
  bool clientFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      bool isClient = (turn == 0) == clientFirst;
      auto t0 = std::chrono::steady_clock::now();
      if (!(isClient ? viaClient() : viaCurl())) {
        state.SkipWithError(isClient ? "client download failed" : "curl failed");
        return;
      }
      (isClient ? client : curl) += Seconds(std::chrono::steady_clock::now() - t0);
    }
    clientFirst = !clientFirst;
  }
  double mib = static_cast<double>(state.iterations()) * static_cast<double>(kBigSize) / (1 << 20);
  state.counters["client_MiB_s"] = mib / client;
  state.counters["curl_MiB_s"] = mib / curl;
  state.counters["client_vs_curl"] = curl / client;
}

// The same for uploads to fresh paths (each copy is deleted afterwards, outside the timing), with
// the client's resident memory before and at its peak during the uploads.
void BM_Upload_ClientVsCurl(benchmark::State& state) {
  auto& f = F();
  std::uint64_t before = ResidentBytes();
  std::atomic<std::uint64_t> peak{before};
  auto viaClient = [&](const std::string& remote) -> bool {
    auto file = api::OpenFile(kBigFile.string());
    if (!file) return false;
    auto etag = f.handle->UploadFile(f.ctx, remote, **file, [&](std::uint64_t) {
      std::uint64_t rss = ResidentBytes();
      std::uint64_t seen = peak.load();
      while (rss > seen && !peak.compare_exchange_weak(seen, rss)) {
      }
    });
    return etag.has_value();
  };
  auto viaCurl = [&](const std::string& remote) {
    return Run({"curl", "-s", "-o", "/dev/null", "--cacert", f.server.cert, "-H",
                "Authorization: Bearer " + f.server.token, "-F", R"(json={"type":"file"})", "-F",
                "file=@" + kBigFile.string(), f.server.Url(remote)}) == 0;
  };
  double client = 0, curl = 0;
  bool clientFirst = true;
  int n = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      bool isClient = (turn == 0) == clientFirst;
      std::string remote = "/home/up-" + std::to_string(n++) + ".bin";
      auto t0 = std::chrono::steady_clock::now();
      if (!(isClient ? viaClient(remote) : viaCurl(remote))) {
        state.SkipWithError(isClient ? "client upload failed" : "curl failed");
        return;
      }
      (isClient ? client : curl) += Seconds(std::chrono::steady_clock::now() - t0);
      state.PauseTiming();
      f.Remove(remote);
      state.ResumeTiming();
    }
    clientFirst = !clientFirst;
  }
  double mib = static_cast<double>(state.iterations()) * static_cast<double>(kBigSize) / (1 << 20);
  state.counters["client_MiB_s"] = mib / client;
  state.counters["curl_MiB_s"] = mib / curl;
  state.counters["client_vs_curl"] = curl / client;
  state.counters["rss_before_MiB"] = static_cast<double>(before) / (1 << 20);
  state.counters["rss_peak_MiB"] = static_cast<double>(peak.load()) / (1 << 20);
}

// Connections and handshakes are counted from the first run of this benchmark on (the library
// runs it several times to size the last run), so they cover every request it sent.
void BM_Metadata_8Threads(benchmark::State& state) {
  auto& f = F();
  static nlohmann::json first;
  static httpx::Stats clientFirst;
  static bool started = false;
  if (state.thread_index() == 0 && !started) {
    started = true;
    first = f.server.Stats();
    clientFirst = f.client->GetStats();
  }
  for (auto _ : state) {
    auto meta = f.handle->GetMetadata(f.ctx, "/home/thousand");
    if (!meta || !meta->AsFolder() || meta->AsFolder()->Children.size() != 1000) {
      state.SkipWithError("bad listing");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    auto after = f.server.Stats();
    auto client = f.client->GetStats();
    state.counters["total_requests"] = static_cast<double>(client.requests - clientFirst.requests);
    state.counters["total_new_connections"] =
        static_cast<double>(client.newConnections - clientFirst.newConnections);
    state.counters["total_full_handshakes"] =
        after["fullHandshakes"].get<double>() - first["fullHandshakes"].get<double>();
    state.counters["total_resumed_handshakes"] =
        after["resumedHandshakes"].get<double>() - first["resumedHandshakes"].get<double>();
  }
}

BENCHMARK(BM_Download_ClientVsCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_Upload_ClientVsCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Metadata_8Threads)->Threads(8)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
