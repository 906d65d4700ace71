// Files on demand from the development server on loopback, each beside curl doing the same
// transfers (run as root: the Linux placeholder layer's on-demand hook needs CAP_SYS_ADMIN):
//   - hydrating a 1 GiB placeholder through the session's fetch callback (128 KiB transfers with
//     progress reports into the placeholder) vs. curl -s -o /dev/null of the same file;
//   - 1,000 placeholders of 1 MiB pinned at once and hydrated by the 4 hydration workers vs.
//     curl fetching the same files over 4 connections.
// The server runs as a child process and keeps its files in /tmp across runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/internal/api/api.h"
#include "app/internal/controller/user/hydration/hydration.h"
#include "app/internal/controller/user/user.h"
#include "app/internal/controller/user/workers/workers.h"
#include "app/internal/db/itemdb/itemdb.h"
#include "bench/devserver_child.h"
#include "x/chanx/chanx.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace {

namespace fs = std::filesystem;
using benchdev::kBigFile;
using benchdev::kBigSize;

constexpr int kSmallFiles = 1000;
constexpr std::uint64_t kSmallSize = std::uint64_t{1} << 20;
// The small file is the first kSmallSize bytes of kBigFile, kept in /tmp so later runs skip the
// copy.
const fs::path kSmallFile = "/tmp/oskel-bench-1MiB.bin";

// Converts a steady_clock span to seconds as a double; for example, 1,500 ms gives 1.5.
double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// SmallName(7) gives "f7.bin". Server uploads, placeholders, database items and curl URLs all use
// it, so all four name the same files.
std::string SmallName(int i) {
  return "f" + std::to_string(i) + ".bin";
}

// Counts settled hydration checks, so the benchmark waits for the workers without polling.
class countingHydration final : public hydration::Handle {
 public:
  explicit countingHydration(std::shared_ptr<hydration::Handle> inner) : inner_(std::move(inner)) {}
  // Forwards to the wrapped handle and sends one Unit on done only when that check reports
  // settled. The benchmark receives kSmallFiles units per iteration, so this is what ends its
  // wait.
  bool CheckHydration(const path::RemotePath& p) override {
    const bool settled = inner_->CheckHydration(p);
    if (settled) done.Send({});
    return settled;
  }
  // Passed through unchanged; it sends nothing on done.
  errorx::Error IsTreeHydrated(const path::RemotePath& p) override {
    return inner_->IsTreeHydrated(p);
  }
  // Made with kSmallFiles as its size, the same count the benchmark receives per iteration.
  chanx::Chan<chanx::Unit> done = chanx::Chan<chanx::Unit>::Make(kSmallFiles);

 private:
  std::shared_ptr<hydration::Handle> inner_;
};

// Built once through F() and shared by both benchmarks. It holds the dev server, API client,
// context, sync root connection and user session.
struct Fixture {
  benchdev::DevServer server;
  std::shared_ptr<api::Handle> client;
  contextx::Sync ctx;
  // Returned with ctx by contextx::New and called last in the destructor.
  contextx::StopFunc stop;
  // The constructor deletes and recreates this directory on every run.
  std::string root = "/tmp/oskel-bench-hydration-root";
  std::unique_ptr<user::handle> session;
  std::shared_ptr<path::Path> pathx;
  cfapi::CfConnectionKey key;
  // Set from CfOnDemandStatus after connecting. Both benchmarks skip when it is false.
  bool onDemand = false;

  // The steps run in this order: the local seed files, the server, the client, server seeding,
  // sync root registration, the session, and finally the connection. The fetch callbacks
  // dereference session, so session is built before CfConnectSyncRoot.
  Fixture() {
    benchdev::EnsureBigFile();
    if (!fs::exists(kSmallFile)) {
      // Reads only the first kSmallSize bytes of the big file.
      std::ifstream in(kBigFile, std::ios::binary);
      std::vector<char> buf(kSmallSize);
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      std::ofstream(kSmallFile, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
    // Runs before api::New, which reads server.host and server.cert.
    server.Start();
    client = api::New({.host = server.host,
                       .getAccessToken = [this](const contextx::Sync&,
                                                bool) -> errorx::Result<std::string> {
                         return server.token;
                       },
                       .client = httpx::NewClient({.caFile = server.cert})});
    std::tie(ctx, stop) = contextx::New();
    // Needs both client and ctx, so it runs after they are set.
    SeedServer();

    std::error_code ec;
    // The error_code overload lets a missing root pass without throwing.
    fs::remove_all(root, ec);
    fs::create_directories(root);
    cfapi::CfSyncRegistration reg;
    reg.ProviderName = "Vantoro";
    reg.ProviderVersion = "bench";
    // Any registration failure aborts the whole process, because both benchmarks work inside this
    // root.
    if (auto err = cfapi::CfRegisterSyncRoot(root, cfapi::CfRegisterFlagUpdate, reg, {})) {
      std::cerr << "register: " << err.Message() << "\n";
      std::abort();
    }
    pathx = path::New("bench", root);
    session = std::make_unique<user::handle>(user::handle::Parts{
        .ctx = ctx, .info = {.authId = "bench"}, .path = pathx, .api = client});
    cfapi::CfCallbackRegistration callbacks;
    // The FetchData and CancelFetchData lambdas capture this and forward to session. The fixture
    // therefore has to outlive the connection, which the destructor ends first.
    callbacks.FetchData = [this](const cfapi::CfCallbackInfo* i,
                                 const cfapi::CfCallbackParametersFetchData* p) {
      session->fetchDataCallback(i, p);
    };
    callbacks.CancelFetchData = [this](const cfapi::CfCallbackInfo* i,
                                       const cfapi::CfCallbackParametersCancel* p) {
      session->cancelFetchDataCallback(i, p);
    };
    auto connected = cfapi::CfConnectSyncRoot(root, callbacks, nullptr,
                                              cfapi::CfConnectFlagRequireFullFilePath);
    if (!connected) {
      std::cerr << "connect: " << connected.error().Message() << "\n";
      std::abort();
    }
    key = *connected;
    onDemand = cfapi::CfOnDemandStatus(key).Available;
    // Creates the empty "home" folder placeholder at the root. Both benchmarks create their
    // placeholders below it.
    Placeholder("", "home", 0, true);
  }

  // Disconnects the sync root before calling stop, so the callbacks are detached first.
  ~Fixture() {
    (void)cfapi::CfDisconnectSyncRoot(key);
    stop();
  }

  // Aborts if the local file can't be opened or the upload fails. No progress callback is passed.
  void Upload(const std::string& remote, const fs::path& local) {
    auto file = api::OpenFile(local.string());
    if (!file || !client->UploadFile(ctx, remote, **file, nullptr)) {
      std::cerr << "upload of " << remote << " failed\n";
      std::abort();
    }
  }

  // The 1 GiB file and the 1,000 small ones, uploaded once and kept by the server.
  void SeedServer() {
    // If this lookup fails or /home is not a folder, both flags stay false and everything is
    // uploaded.
    auto home = client->GetMetadata(ctx, "/home");
    bool haveBig = false;
    bool haveSmall = false;
    if (home && home->AsFolder()) {
      for (const auto& c : home->AsFolder()->Children) {
        // big.bin counts only at exactly kBigSize, so a file of any other size is uploaded again.
        haveBig |= c.Name == "big.bin" && c.Size == kBigSize;
        // Here "mib" only marks presence. The check below also requires exactly kSmallFiles
        // children; with 999 present, all 1,000 files are uploaded again.
        haveSmall |= c.Name == "mib";
      }
    }
    if (!haveBig) Upload("/home/big.bin", kBigFile);
    if (haveSmall) {
      auto mib = client->GetMetadata(ctx, "/home/mib");
      haveSmall = mib && mib->AsFolder() && mib->AsFolder()->Children.size() == kSmallFiles;
    }
    if (!haveSmall) {
      (void)client->CreateDirectory(ctx, "/home/mib");
      for (int i = 0; i < kSmallFiles; ++i) Upload("/home/mib/" + SmallName(i), kSmallFile);
    }
  }

  // Placeholders without data named `names` in folder rel (below root).
  void Placeholders(const std::string& rel, const std::vector<std::string>& names,
                    std::int64_t size, bool folder = false) {
    // One entry per name, all with the same size and type. Each is marked in sync and carries no
    // data.
    cfapi::CfPlaceholderCreateInfos entries(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      entries[i].RelativeFileName = names[i];
      entries[i].FsMetadata.FileSize = size;
      entries[i].FsMetadata.BasicInfo.FileAttributes =
          folder ? cfapi::FileAttributeDirectory : cfapi::FileAttributeNormal;
      entries[i].Flags = cfapi::CfPlaceholderCreateFlagMarkInSync;
    }
    // An empty rel means the root itself; "home/mib" gives root + "/home/mib".
    const std::string base = rel.empty() ? root : root + "/" + rel;
    if (auto r = cfapi::CfCreatePlaceholders(base, entries, cfapi::CfCreateFlagNone); r.Err) {
      std::cerr << "placeholders: " << r.Err.Message() << "\n";
      std::abort();
    }
  }
  void Placeholder(const std::string& rel, const std::string& name, std::int64_t size,
                   bool folder = false) {
    Placeholders(rel, {name}, size, folder);
  }
};

// A function-local static: it is built on the first call, initialised once even across threads,
// and destroyed at exit.
Fixture& F() {
  static Fixture fixture;
  return fixture;
}

// Opens the file exclusively with write access and keeps that handle while the whole placeholder
// is hydrated. An open failure is returned without hydrating.
errorx::Error Hydrate(const std::string& path) {
  auto h = cfapi::CfOpenFileWithOplock(
      path, cfapi::CfOpenFileFlagExclusive | cfapi::CfOpenFileFlagWriteAccess);
  if (!h) return h.error();
  auto r = cfapi::CfHydratePlaceholder(h->Get(), 0, -1, 0, false);
  return r ? errorx::Error{} : r.error();
}

// Builds one curl command line with the CA file and bearer token, then adds "-o /dev/null URL" for
// each URL. It returns true only when curl exits with 0. For two URLs and 4 connections it adds
// "--parallel --parallel-max 4".
bool Curl(const std::vector<std::string>& urls, int connections) {
  auto& f = F();
  std::vector<std::string> args = {"curl", "-s", "--cacert", f.server.cert, "-H",
                                   "Authorization: Bearer " + f.server.token};
  // With one connection the --parallel options are left out, and curl fetches the URLs one after
  // another.
  if (connections > 1) {
    args.insert(args.end(), {"--parallel", "--parallel-max", std::to_string(connections)});
  }
  for (const std::string& u : urls) args.insert(args.end(), {"-o", "/dev/null", u});
  return benchdev::Run(args) == 0;
}

// Each iteration hydrates a fresh 1 GiB placeholder once and downloads the file once with curl,
// in turns first, so both see the same machine load.
void BM_HydrateOnDemand_VsCurl(benchmark::State& state) {
  auto& f = F();
  if (!f.onDemand) {
    state.SkipWithError("the on-demand hook is unavailable (run as root on Linux 6.14 or later)");
    return;
  }
  const std::string url = f.server.Url("/home/big.bin?download=true");
  // This untimed run checks that curl and the server work before the loop.
  if (!Curl({url}, 1)) {
    state.SkipWithError("curl failed");
    return;
  }
  double hydrate = 0;
  double curl = 0;
  bool hydrateFirst = true;
  for (auto _ : state) {
    // Each iteration removes the hydrated file and creates a fresh placeholder, so hydration
    // always starts with no data.
    const std::string local = f.root + "/home/big.bin";
    std::error_code ec;
    fs::remove(local, ec);
    f.Placeholder("home", "big.bin", static_cast<std::int64_t>(kBigSize));
    for (int turn = 0; turn < 2; ++turn) {
      // Turn 0 hydrates when hydrateFirst is true, and turn 1 runs the other transfer. In
      // iteration 2, hydrateFirst is false, so curl goes first.
      const bool isHydrate = (turn == 0) == hydrateFirst;
      const auto t0 = std::chrono::steady_clock::now();
      if (isHydrate) {
        if (auto err = Hydrate(local)) {
          state.SkipWithError(("hydration failed: " + err.Message()).c_str());
          return;
        }
      } else if (!Curl({url}, 1)) {
        state.SkipWithError("curl failed");
        return;
      }
      (isHydrate ? hydrate : curl) += Seconds(std::chrono::steady_clock::now() - t0);
    }
    // Alternating the order keeps either transfer from always running right after the other.
    hydrateFirst = !hydrateFirst;
  }
  // Iterations times 1 GiB, expressed in MiB; three iterations give 3,072.
  const double mib =
      static_cast<double>(state.iterations()) * static_cast<double>(kBigSize) / (1 << 20);
  state.counters["hydrate_MiB_s"] = mib / hydrate;
  state.counters["curl_MiB_s"] = mib / curl;
  // A value above 1 means hydration beat curl.
  state.counters["hydrate_vs_curl"] = curl / hydrate;
}
// Real time is used because the work happens in callbacks and a child process, not in this thread.
BENCHMARK(BM_HydrateOnDemand_VsCurl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Each iteration makes 1,000 fresh placeholders, pins them all at once and queues them for the
// hydration workers, and waits until all are settled; then curl fetches the same files over 4
// connections.
void BM_PinnedThousand_FourWorkers_VsCurl(benchmark::State& state) {
  auto& f = F();
  if (!f.onDemand) {
    state.SkipWithError("the on-demand hook is unavailable (run as root on Linux 6.14 or later)");
    return;
  }
  // A fresh database directory on each run.
  const fs::path dbDir = "/tmp/oskel-bench-hydration-db";
  std::error_code ec;
  fs::remove_all(dbDir, ec);
  fs::create_directories(dbDir);
  auto db = itemdb::NewUserDB("bench", (dbDir / "bench").string());
  if (!db) {
    state.SkipWithError("item database");
    return;
  }
  std::vector<std::string> names;
  for (int i = 0; i < kSmallFiles; ++i) names.push_back(SmallName(i));
  {
    // Creates the folder items /home and /home/mib before the files; their results are ignored.
    model::FileSystemItem folder;
    folder.Dir = true;
    for (const char* p : {"/home", "/home/mib"}) {
      // Gives "home" for "/home" and "mib" for "/home/mib".
      folder.Name = fs::path(p).filename().string();
      (void)(*db)->CreateFileSystemItem(p, folder);
    }
    std::vector<idb::FileSystemItemCreation> files;
    for (const std::string& n : names) {
      model::FileSystemItem item;
      item.Name = n;
      item.Size = kSmallSize;
      // Each file item gets kSmallSize, matching the placeholders created below.
      files.push_back({.Path = "/home/mib/" + n, .Item = item});
    }
    for (const errorx::Error& err : (*db)->CreateFileSystemItems(files)) {
      if (err) {
        state.SkipWithError(("item database: " + err.Message()).c_str());
        return;
      }
    }
  }
  std::vector<std::string> urls;
  for (const std::string& n : names) urls.push_back(f.server.Url("/home/mib/" + n + "?download=true"));

  // A child of the fixture's context, cancelled by stopPool after the loop.
  auto [poolCtx, stopPool] = f.ctx.WithCancel();
  // The share lookup always fails with "no shares".
  auto sh = shell::New(poolCtx, *f.pathx, "bench", [](const path::RemotePath&) {
    return errorx::Result<std::string>(errorx::Fail(errorx::New("no shares")));
  });
  // Wrapping the handle lets each settled check report on counting->done.
  auto counting = std::make_shared<countingHydration>(
      hydration::New({.ctx = poolCtx, .shell = sh, .pathx = f.pathx, .sub = "bench"}));
  auto queue = queuex::NewQueue<std::string, std::string>(poolCtx);
  // One worker is started for all iterations; this database pointer stays owned by db.
  if (auto err = workers::NewHydrationWorker(poolCtx, counting, queue, f.pathx, db->get(), "bench")) {
    state.SkipWithError(err.Message().c_str());
    return;
  }

  double workers = 0;
  double curl = 0;
  for (auto _ : state) {
    // Rebuilding the placeholders is kept out of the framework's timing. The counters use their
    // own clocks from t0.
    state.PauseTiming();
    fs::remove_all(f.root + "/home/mib", ec);
    f.Placeholder("home", "mib", 0, true);
    f.Placeholders("home/mib", names, static_cast<std::int64_t>(kSmallSize));
    state.ResumeTiming();

    auto t0 = std::chrono::steady_clock::now();
    // Pins the folder recursively. A true error from CfSetPinState counts as failure.
    auto folder = cfapi::OpenFileForCfGetPlaceholderInfo(f.root + "/home/mib");
    if (!folder || cfapi::CfSetPinState(folder->Get(), cfapi::CfPinStatePinned,
                                        cfapi::CfSetPinFlagRecurse)) {
      state.SkipWithError("pinning failed");
      return;
    }
    // One queue item per file; the results of Add are ignored.
    for (const std::string& n : names) {
      (void)queue->Add(poolCtx, queuex::NewStringQueueItem("/home/mib/" + n));
    }
    // Blocks until kSmallFiles settled signals arrive, so the workers figure covers pinning,
    // queueing and hydration.
    for (int i = 0; i < kSmallFiles; ++i) counting->done.Recv();
    workers += Seconds(std::chrono::steady_clock::now() - t0);

    t0 = std::chrono::steady_clock::now();
    if (!Curl(urls, 4)) {
      state.SkipWithError("curl failed");
      return;
    }
    curl += Seconds(std::chrono::steady_clock::now() - t0);
  }
  // Cancels the worker's context before the database is closed.
  stopPool();
  (void)(*db)->Close();
  // Iterations × 1,000 files × 1 MiB; two iterations give 2,000 MiB.
  const double mib = static_cast<double>(state.iterations()) * kSmallFiles *
                     static_cast<double>(kSmallSize) / (1 << 20);
  state.counters["workers_MiB_s"] = mib / workers;
  state.counters["curl4_MiB_s"] = mib / curl;
  state.counters["workers_vs_curl4"] = curl / workers;
}
BENCHMARK(BM_PinnedThousand_FourWorkers_VsCurl)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
