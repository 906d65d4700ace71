// Placeholder layer on Linux beside plain file calls:
// - creating 10,000 placeholders one per CfCreatePlaceholders call (as the decision workers do)
//   beside creating 10,000 empty files of the same sizes with open/ftruncate/close; and the
//   same 10,000 placeholders with what the decision workers do to each new one after it is made
//   (an open with write access to set its pin state, and for an empty file a second open to
//   fill it);
// - hydrating a 256 MiB placeholder from an in-process provider in 128 KiB transfers beside
//   writing the same bytes with pwrite in 128 KiB pieces;
// - cat, in a process of its own, of a 256 MiB placeholder without data in a connected root:
//   every read waits until the provider has delivered its range (on-demand hook). Its
//   reference is cat of the same file already on disk plus the hydration above;
// - cat of a placeholder of one 128 KiB transfer without data, beside cat of an ordinary file of
//   that size: what one fetch from a program's first read costs beyond its data;
// - cat of an already hydrated 256 MiB file in the connected (watched) root beside cat of the
//   same file in an ordinary folder;
// - the same reads through a memory mapping (one byte of every page, in a process of its own):
//   of a placeholder without data (each page fault waits on the hook), of a hydrated file in
//   the watched root and of an ordinary file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "x/windowsx/cfapi/cfapi.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kFiles = 10000;
constexpr std::int64_t kChunk = 128 * 1024;
constexpr std::int64_t kBig = 256LL * 1024 * 1024;

std::string FreshDir() {
  char tmpl[] = "/tmp/cfapi-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  return tmpl;
}

std::int64_t SizeOf(int i) {
  return static_cast<std::int64_t>(i % 97) * 4099;
}

void BM_CreatePlaceholders(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = FreshDir();
    state.ResumeTiming();
    for (int i = 0; i < kFiles; ++i) {
      cfapi::CfPlaceholderCreateInfos e(1);
      e[0].RelativeFileName = "file-" + std::to_string(i) + ".txt";
      e[0].FsMetadata.FileSize = SizeOf(i);
      e[0].FsMetadata.BasicInfo.FileAttributes = cfapi::FileAttributeNormal;
      const std::string id = "/home/folder/" + e[0].RelativeFileName;
      e[0].FileIdentity.assign(id.begin(), id.end());
      e[0].Flags = cfapi::CfPlaceholderCreateFlagMarkInSync;
      auto r = cfapi::CfCreatePlaceholders(dir, e, cfapi::CfCreateFlagNone);
      if (r.Err || r.Processed != 1) state.SkipWithError(r.Err.Message().c_str());
    }
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_CreatePlaceholders)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// One new placeholder as the decision workers make it: created, its pin state set to inherit
// through an open with write access, and an empty file filled through an exclusive open.
void CreateAsTheWorkersDo(const std::string& dir, int i, benchmark::State& state) {
  cfapi::CfPlaceholderCreateInfos e(1);
  e[0].RelativeFileName = "file-" + std::to_string(i) + ".txt";
  e[0].FsMetadata.FileSize = SizeOf(i);
  e[0].FsMetadata.BasicInfo.FileAttributes = cfapi::FileAttributeNormal;
  const std::string id = "/home/folder/" + e[0].RelativeFileName;
  e[0].FileIdentity.assign(id.begin(), id.end());
  e[0].Flags = cfapi::CfPlaceholderCreateFlagMarkInSync;
  auto r = cfapi::CfCreatePlaceholders(dir, e, cfapi::CfCreateFlagNone);
  if (r.Err || r.Processed != 1) state.SkipWithError(r.Err.Message().c_str());
  const std::string path = dir + "/" + e[0].RelativeFileName;
  {
    auto h = cfapi::CfOpenFileWithOplock(path, cfapi::CfOpenFileFlagWriteAccess);
    if (!h || cfapi::CfSetPinState(h->Get(), cfapi::CfPinStateInherit, 0)) {
      state.SkipWithError("pin failed");
    }
  }
  if (e[0].FsMetadata.FileSize == 0) {
    auto h = cfapi::CfOpenFileWithOplock(
        path, cfapi::CfOpenFileFlagExclusive | cfapi::CfOpenFileFlagWriteAccess);
    if (!h || !cfapi::CfHydratePlaceholder(h->Get(), 0, 0, 0, false)) {
      state.SkipWithError("fill failed");
    }
  }
}

void BM_CreatePlaceholdersAsTheWorkersDo(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = FreshDir();
    state.ResumeTiming();
    for (int i = 0; i < kFiles; ++i) CreateAsTheWorkersDo(dir, i, state);
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_CreatePlaceholdersAsTheWorkersDo)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

void BM_CreateEmptyFilesReference(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = FreshDir();
    state.ResumeTiming();
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = dir + "/file-" + std::to_string(i) + ".txt";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || ::ftruncate(fd, SizeOf(i)) != 0) state.SkipWithError("create failed");
      ::close(fd);
    }
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_CreateEmptyFilesReference)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// Serves every fetch from the callback thread with one shared 128 KiB buffer.
struct Provider {
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kChunk, 0x5A);
  cfapi::CfCallbackRegistration Callbacks() {
    cfapi::CfCallbackRegistration r;
    r.FetchData = [this](const cfapi::CfCallbackInfo* info,
                         const cfapi::CfCallbackParametersFetchData* p) {
      const std::int64_t end = p->RequiredFileOffset + p->RequiredLength;
      for (std::int64_t off = p->RequiredFileOffset; off < end; off += kChunk) {
        cfapi::CfOperationInfo op;
        op.ConnectionKey = info->ConnectionKey;
        op.TransferKey = info->TransferKey;
        op.CorrelationVector = info->CorrelationVector.get();
        op.RequestKey = info->RequestKey;
        cfapi::CfOperationParametersTransferData t;
        t.Buffer = buf.data();
        t.Offset = off;
        t.Length = std::min(kChunk, end - off);
        if (cfapi::CfExecuteTransferData(op, t)) return;
      }
    };
    return r;
  }
};

void BM_HydratePlaceholder(benchmark::State& state) {
  const std::string root = FreshDir();
  cfapi::CfSyncRegistration reg;
  reg.ProviderName = "Vantoro";
  reg.ProviderVersion = "v1.0.0";
  Provider provider;
  if (cfapi::CfRegisterSyncRoot(root, cfapi::CfRegisterFlagUpdate, reg, {})) std::abort();
  auto key = cfapi::CfConnectSyncRoot(root, provider.Callbacks(), nullptr, 0x6);
  if (!key) std::abort();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    cfapi::CfPlaceholderCreateInfos e(1);
    e[0].RelativeFileName = "big-" + std::to_string(n++) + ".bin";
    e[0].FsMetadata.FileSize = kBig;
    if (cfapi::CfCreatePlaceholders(root, e, 0).Err) std::abort();
    const std::string path = root + "/" + e[0].RelativeFileName;
    auto h = cfapi::CfOpenFileWithOplock(
        path, cfapi::CfOpenFileFlagExclusive | cfapi::CfOpenFileFlagWriteAccess);
    if (!h) std::abort();
    state.ResumeTiming();
    auto r = cfapi::CfHydratePlaceholder(h->Get(), 0, -1, 0, false);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    state.PauseTiming();
    h->Close();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBig);
  (void)cfapi::CfDisconnectSyncRoot(*key);
  fs::remove_all(root);
}
BENCHMARK(BM_HydratePlaceholder)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_PwriteReference(benchmark::State& state) {
  const std::string root = FreshDir();
  std::vector<std::uint8_t> buf(kChunk, 0x5A);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = root + "/big-" + std::to_string(n++) + ".bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, kBig) != 0) std::abort();
    state.ResumeTiming();
    for (std::int64_t off = 0; off < kBig; off += kChunk) {
      if (::pwrite(fd, buf.data(), kChunk, off) != kChunk) state.SkipWithError("pwrite failed");
    }
    state.PauseTiming();
    ::close(fd);
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBig);
  fs::remove_all(root);
}
BENCHMARK(BM_PwriteReference)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// cat of path in a process of its own, its output thrown away.
bool Cat(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char cat[] = "cat";
  std::string p = path;
  char* argv[] = {cat, p.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A registered and connected root with the provider above; disconnected when it goes.
struct ConnectedRoot {
  std::string root = FreshDir();
  Provider provider;
  cfapi::CfConnectionKey key;
  ConnectedRoot() {
    cfapi::CfSyncRegistration reg;
    reg.ProviderName = "Vantoro";
    reg.ProviderVersion = "v1.0.0";
    if (cfapi::CfRegisterSyncRoot(root, cfapi::CfRegisterFlagUpdate, reg, {})) std::abort();
    auto k = cfapi::CfConnectSyncRoot(root, provider.Callbacks(), nullptr, 0x6);
    if (!k) std::abort();
    key = *k;
  }
  ~ConnectedRoot() {
    (void)cfapi::CfDisconnectSyncRoot(key);
    fs::remove_all(root);
  }
  std::string Placeholder(const std::string& name, std::int64_t size = kBig) {
    cfapi::CfPlaceholderCreateInfos e(1);
    e[0].RelativeFileName = name;
    e[0].FsMetadata.FileSize = size;
    if (cfapi::CfCreatePlaceholders(root, e, 0).Err) std::abort();
    return root + "/" + name;
  }
};

// How a program reads a whole file in a process of its own; false when it failed.
using Reader = bool (*)(const std::string&);

// A new placeholder without data each iteration, read by another process through the hook.
void ReadThroughHook(benchmark::State& state, Reader read, const std::string& prefix,
                     std::int64_t size = kBig) {
  ConnectedRoot r;
  if (!cfapi::CfOnDemandStatus(r.key).Available) {
    state.SkipWithError("on-demand hook unavailable (needs root and Linux 6.14)");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = r.Placeholder(prefix + std::to_string(n++) + ".bin", size);
    state.ResumeTiming();
    if (!read(path)) state.SkipWithError("read failed");
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// A placeholder hydrated once, then read again and again with the root still marked.
void ReadHydratedInWatchedRoot(benchmark::State& state, Reader read, const std::string& name) {
  ConnectedRoot r;
  const std::string path = r.Placeholder(name);
  if (!Cat(path)) std::abort();  // hydrated once
  for (auto _ : state) {
    if (!read(path)) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(state.iterations() * kBig);
}

void BM_CatThroughHook(benchmark::State& state) {
  ReadThroughHook(state, Cat, "big-");
}
BENCHMARK(BM_CatThroughHook)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// One fetch of one transfer, from a program's first read: what a fetch costs beyond its data.
void BM_CatSmallThroughHook(benchmark::State& state) {
  ReadThroughHook(state, Cat, "small-", kChunk);
}
BENCHMARK(BM_CatSmallThroughHook)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();

void BM_CatHydratedInWatchedRoot(benchmark::State& state) {
  ReadHydratedInWatchedRoot(state, Cat, "warm.bin");
}
BENCHMARK(BM_CatHydratedInWatchedRoot)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();

// An ordinary file of kBig bytes in dir, the references' counterpart of a hydrated placeholder.
std::string WritePlainFile(const std::string& dir, std::int64_t size = kBig) {
  const std::string path = dir + "/plain.bin";
  std::vector<std::uint8_t> buf(kChunk, 0x5A);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  for (std::int64_t off = 0; off < size; off += kChunk) {
    if (::pwrite(fd, buf.data(), kChunk, off) != kChunk) std::abort();
  }
  ::close(fd);
  return path;
}

// The same file read from an ordinary folder: the references of the reads above.
void ReadOrdinaryFile(benchmark::State& state, Reader read, std::int64_t size = kBig) {
  const std::string dir = FreshDir();
  const std::string path = WritePlainFile(dir, size);
  for (auto _ : state) {
    if (!read(path)) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(state.iterations() * size);
  fs::remove_all(dir);
}

void BM_CatOrdinaryFileReference(benchmark::State& state) {
  ReadOrdinaryFile(state, Cat);
}
BENCHMARK(BM_CatOrdinaryFileReference)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();

// The reference of BM_CatSmallThroughHook: cat of an ordinary file of one transfer's size.
void BM_CatSmallOrdinaryFileReference(benchmark::State& state) {
  ReadOrdinaryFile(state, Cat, kChunk);
}
BENCHMARK(BM_CatSmallOrdinaryFileReference)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100)
    ->UseRealTime();

// Maps path in a process of its own and reads one byte of every page; false when the process
// failed (a page it could not read ends it with SIGBUS). Only system calls run in the child.
bool MapAndTouch(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) ::_exit(2);
    const auto size = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) ::_exit(3);
    const auto* bytes = static_cast<const volatile unsigned char*>(p);
    unsigned sum = 0;
    for (std::size_t off = 0; off < size; off += 4096) sum += bytes[off];
    ::_exit(sum == 0x5A * (size / 4096) % (1ULL << 32) ? 0 : 4);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_MmapThroughHook(benchmark::State& state) {
  ReadThroughHook(state, MapAndTouch, "mapped-");
}
BENCHMARK(BM_MmapThroughHook)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_MmapHydratedInWatchedRoot(benchmark::State& state) {
  ReadHydratedInWatchedRoot(state, MapAndTouch, "mapped-warm.bin");
}
BENCHMARK(BM_MmapHydratedInWatchedRoot)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

void BM_MmapOrdinaryFileReference(benchmark::State& state) {
  ReadOrdinaryFile(state, MapAndTouch);
}
BENCHMARK(BM_MmapOrdinaryFileReference)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

// The file's pages leave the page cache (written out first), so the next read comes from disk.
void DropFromCache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fdatasync(fd) != 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
    std::abort();
  }
  ::close(fd);
}

// The same two reads from disk instead of from the page cache: the kernel reads ahead for
// ordinary files, and may not for files it raises access events for.
void BM_CatColdHydratedInWatchedRoot(benchmark::State& state) {
  ConnectedRoot r;
  const std::string path = r.Placeholder("cold.bin");
  if (!Cat(path)) std::abort();  // hydrated once
  for (auto _ : state) {
    state.PauseTiming();
    DropFromCache(path);
    state.ResumeTiming();
    if (!Cat(path)) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(state.iterations() * kBig);
}
BENCHMARK(BM_CatColdHydratedInWatchedRoot)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

void BM_CatColdOrdinaryFileReference(benchmark::State& state) {
  const std::string dir = FreshDir();
  const std::string path = WritePlainFile(dir);
  for (auto _ : state) {
    state.PauseTiming();
    DropFromCache(path);
    state.ResumeTiming();
    if (!Cat(path)) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(state.iterations() * kBig);
  fs::remove_all(dir);
}
BENCHMARK(BM_CatColdOrdinaryFileReference)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
