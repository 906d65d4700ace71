// The fixture of the Linux placeholder layer's tests: a registered and connected temporary sync
// root, an in-process provider that serves ByteAt(i) for every file, and helpers. Every test
// ends with the root unmounted, even when it fails or hangs.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "x/chanx/chanx.h"
#include "x/clockx/clockx.h"
#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/cfapi/fetch_clock.h"
#include "x/windowsx/cfapi/layer_linux.h"

namespace cfapi::testing_linux {

namespace fs = std::filesystem;
inline constexpr std::int64_t kChunk = 128 * 1024;

inline std::uint8_t ByteAt(std::int64_t i) {
  return static_cast<std::uint8_t>((i * 31 + 7) & 0xFF);
}

inline std::string Contents(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  char buf[65536];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return out;
}

// Blocks held by the file; the block of its extended attributes may count, data would count
// far more.
inline constexpr std::int64_t kAttributeBlock = 4096;
inline std::int64_t AllocatedBytes(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<std::int64_t>(st.st_blocks) * 512;
}

inline clockx::ManualClock& TestClock() {
  static clockx::ManualClock* c = new clockx::ManualClock();
  return *c;
}

// kGate delivers only once `release` is given; kFail completes with an error before any data.
enum class Mode { kDeliver, kFailAfterFirstChunk, kFail, kCancel, kIgnore, kBlock, kGate };

// A provider that serves ByteAt(i) for every file, in 128 KiB transfers from the callback.
struct Provider {
  std::atomic<Mode> mode{Mode::kDeliver};
  chanx::Chan<CfCallbackInfo> fetches = chanx::Chan<CfCallbackInfo>::Make(64);
  chanx::Chan<CfCallbackParametersFetchData> fetchParams =
      chanx::Chan<CfCallbackParametersFetchData>::Make(64);
  chanx::Chan<CfRequestKey> cancels = chanx::Chan<CfRequestKey>::Make(64);
  chanx::Chan<std::pair<std::string, std::string>> renames =
      chanx::Chan<std::pair<std::string, std::string>>::Make(64);
  struct RenameAsk {
    std::string from;
    std::string to;
    CfCallbackRenameFlags flags = 0;
  };
  chanx::Chan<RenameAsk> renameAsks = chanx::Chan<RenameAsk>::Make(64);
  std::atomic<NtStatus> renameAnswer{StatusSuccess};
  chanx::Chan<chanx::Unit> entered = chanx::Chan<chanx::Unit>::Make(1);
  chanx::Chan<chanx::Unit> release = chanx::Chan<chanx::Unit>::Make(0);
  std::atomic<bool> handlerReturned{false};
  // The transfer at this offset waits, as kGate does, until `release` is given (-1: none).
  std::atomic<std::int64_t> pauseAt{-1};
  // A transfer refused as cancelled ends the fetch quietly instead of failing the test.
  std::atomic<bool> cancelExpected{false};
  chanx::Chan<std::int64_t> refusedAt = chanx::Chan<std::int64_t>::Make(64);
  // The nice value of the thread that ran the last fetch callback.
  std::atomic<int> fetchNice{0};
  // With probePriority, a fetch of more than one transfer records, after its first transfer,
  // the nice value of its thread (whileFetching) and of a thread it starts then (started), and
  // that of its thread after its last transfer (afterFetch, then a send on `probed`).
  std::atomic<bool> probePriority{false};
  chanx::Chan<chanx::Unit> probed = chanx::Chan<chanx::Unit>::Make(8);
  std::atomic<int> whileFetching{0};
  std::atomic<int> started{0};
  std::atomic<int> afterFetch{0};

  CfCallbackRegistration Callbacks() {
    CfCallbackRegistration r;
    r.FetchData = [this](const CfCallbackInfo* info, const CfCallbackParametersFetchData* p) {
      Fetch(*info, *p);
    };
    r.CancelFetchData = [this](const CfCallbackInfo* info, const CfCallbackParametersCancel*) {
      cancels.Send(info->RequestKey);
    };
    r.NotifyRename = [this](const CfCallbackInfo* info, const CfCallbackParametersNotifyRename* p) {
      renameAsks.Send({info->NormalizedPath, p->TargetPath, p->Flags});
      CfOperationInfo op = Op(*info);
      CfOperationParametersNotifyRename ack;
      ack.CompletionStatus = renameAnswer.load();
      EXPECT_FALSE(CfExecuteNotifyRename(op, ack));
    };
    r.NotifyRenameCompletion = [this](const CfCallbackInfo* info,
                                      const CfCallbackParametersNotifyRenameCompletion* p) {
      renames.Send({p->SourcePath, info->VolumeDosName + info->NormalizedPath});
    };
    return r;
  }

  static CfOperationInfo Op(const CfCallbackInfo& info) {
    CfOperationInfo op;
    op.ConnectionKey = info.ConnectionKey;
    op.TransferKey = info.TransferKey;
    op.CorrelationVector = info.CorrelationVector.get();
    op.RequestKey = info.RequestKey;
    return op;
  }

  static errorx::Error Complete(const CfCallbackInfo& info, const CfCallbackParametersFetchData& p,
                                NtStatus status) {
    CfOperationInfo op = Op(info);
    CfOperationParametersTransferData t;
    t.CompletionStatus = status;
    t.Offset = p.RequiredFileOffset;
    t.Length = p.RequiredLength;
    return CfExecuteTransferData(op, t);
  }

  void Fetch(const CfCallbackInfo& info, const CfCallbackParametersFetchData& p) {
    fetchNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    fetches.Send(info);
    fetchParams.Send(p);
    switch (mode.load()) {
      case Mode::kIgnore:
        return;
      case Mode::kCancel:
        EXPECT_FALSE(Complete(info, p, StatusCancelled));
        return;
      case Mode::kFail:
        EXPECT_FALSE(Complete(info, p, StatusUnsuccessful));
        return;
      case Mode::kGate:
        entered.Send({});
        release.Recv();
        break;
      case Mode::kBlock:
        entered.Send({});
        release.Recv();
        handlerReturned = true;
        return;
      default:
        break;
    }
    std::vector<std::uint8_t> buf(kChunk);
    const std::int64_t end = p.RequiredFileOffset + p.RequiredLength;
    for (std::int64_t off = p.RequiredFileOffset; off < end; off += kChunk) {
      if (mode.load() == Mode::kFailAfterFirstChunk && off > p.RequiredFileOffset) {
        EXPECT_FALSE(Complete(info, p, StatusUnsuccessful));
        return;
      }
      if (off == pauseAt.load()) {
        entered.Send({});
        release.Recv();
      }
      const std::int64_t n = std::min(kChunk, end - off);
      for (std::int64_t i = 0; i < n; ++i) buf[static_cast<std::size_t>(i)] = ByteAt(off + i);
      CfOperationInfo op = Op(info);
      CfOperationParametersTransferData t;
      t.Buffer = buf.data();
      t.Offset = off;
      t.Length = n;
      const errorx::Error err = CfExecuteTransferData(op, t);
      if (err && cancelExpected.load() && ErrCloudRequestCanceled.Is(err)) {
        refusedAt.Send(off);
        return;
      }
      ASSERT_FALSE(err) << off;
      if (probePriority.load() && off == p.RequiredFileOffset && off + n < end) {
        whileFetching = NiceOfThisThread();
        std::thread([this] { started = NiceOfThisThread(); }).join();
      }
    }
    if (probePriority.load() && p.RequiredLength > kChunk) {
      afterFetch = NiceOfThisThread();
      probed.Send({});
    }
  }

  static int NiceOfThisThread() {
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  }
};

class LinuxLayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/cfapi-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    ::setenv("XDG_STATE_HOME", tmpl, 1);
    SetFetchClock(TestClock());
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(std::getenv("XDG_STATE_HOME"), ec);
  }

  void SetUp() override {
    char tmpl[] = "/tmp/cfapi-root-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    CfSyncRegistration reg;
    reg.ProviderName = "Vantoro";
    reg.ProviderVersion = "v1.0.0";
    ASSERT_FALSE(CfRegisterSyncRoot(root, CfRegisterFlagUpdate, reg, CfSyncPolicies{}));
    ASSERT_NO_FATAL_FAILURE(Connect());
    watchdog = std::thread([this] { Watch(); });
  }

  // Connects the registered root with Callbacks(); a test may disconnect it and connect again.
  void Connect() {
    auto key =
        CfConnectSyncRoot(root, Callbacks(), nullptr,
                          CfConnectFlagRequireProcessInfo | CfConnectFlagRequireFullFilePath);
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    connection = *key;
    connected = true;
  }

  void TearDown() override {
    if (connected) {
      EXPECT_FALSE(CfDisconnectSyncRoot(connection));
    }
    finished.Close();
    if (watchdog.joinable()) watchdog.join();
    // Whatever happened, the root is no mount point any more.
    while (::umount2(root.c_str(), MNT_DETACH) == 0) {
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Creates one placeholder below root; returns its full path.
  std::string Create(const std::string& name, std::int64_t size, Bytes identity = {},
                     bool folder = false) {
    CfPlaceholderCreateInfos entries(1);
    entries[0].RelativeFileName = name;
    entries[0].FsMetadata.FileSize = size;
    entries[0].FsMetadata.BasicInfo.FileAttributes =
        folder ? FileAttributeDirectory : FileAttributeNormal;
    entries[0].FileIdentity = std::move(identity);
    entries[0].Flags = CfPlaceholderCreateFlagMarkInSync;
    auto res = CfCreatePlaceholders(root, entries, CfCreateFlagNone);
    EXPECT_FALSE(res.Err) << res.Err.Message();
    EXPECT_EQ(res.Processed, 1u);
    return root + "/" + name;
  }

  static CfPlaceholderStandardInfo Info(const std::string& path) {
    auto h = OpenFileForCfGetPlaceholderInfo(path);
    EXPECT_TRUE(h.has_value());
    auto info = CfGetPlaceholderInfo(h->Get());
    EXPECT_TRUE(info.has_value()) << info.error().Message();
    return info.value_or(CfPlaceholderStandardInfo{});
  }

  static errorx::Error Hydrate(const std::string& path, std::int64_t offset = 0,
                               std::int64_t length = -1) {
    auto h = CfOpenFileWithOplock(path, CfOpenFileFlagExclusive | CfOpenFileFlagWriteAccess);
    if (!h) return h.error();
    auto r = CfHydratePlaceholder(h->Get(), offset, length, 0, false);
    return r ? errorx::Error{} : r.error();
  }

  // A test that hangs must not leave other programs waiting on this process: past the limit
  // the root is unmounted and the test binary ends.
  void Watch() {
    clockx::Timer limit = clockx::Real().NewTimer(std::chrono::seconds(120));
    if (chanx::Select({chanx::Recv(finished), chanx::Recv(limit.C())}) == 0) return;
    ::umount2(root.c_str(), MNT_DETACH);
    std::fprintf(stderr, "test hung for 120 s; sync root unmounted\n");
    std::abort();
  }

  bool OnDemand() const { return CfOnDemandStatus(connection).Available; }

  // Writes a plain file below the root and returns once the layer has handled the write: a
  // modification is read from the kernel's queue after the writer closes, so a state set on
  // the file before then would be cleared by it.
  void WriteSettled(const std::string& path, const std::string& data) {
    auto handled = chanx::Chan<std::string>::Make(64);
    if (OnDemand()) {
      linux_layer::SetHookObserver(
          {nullptr, [handled](const std::string& p) { (void)handled.TrySend(p); }});
    }
    { std::ofstream(path) << data; }
    if (!OnDemand()) return;
    clockx::Timer bound = clockx::Real().NewTimer(std::chrono::seconds(20));
    std::string got;
    bool seen = false;
    while (!seen && chanx::Select({chanx::Recv(handled, &got), chanx::Recv(bound.C())}) == 0) {
      seen = got == path;
    }
    bound.Stop();
    linux_layer::SetHookObserver({});
    EXPECT_TRUE(seen) << "the layer never handled the write of " << path;
  }

  // The handlers the root is connected with; the in-process provider's unless a test serves
  // the requests itself.
  virtual CfCallbackRegistration Callbacks() { return provider.Callbacks(); }

  std::string root;
  Provider provider;
  chanx::Chan<chanx::Unit> finished = chanx::Chan<chanx::Unit>::Make(0);
  std::thread watchdog;
  CfConnectionKey connection;
  bool connected = false;
};

}  // namespace cfapi::testing_linux
