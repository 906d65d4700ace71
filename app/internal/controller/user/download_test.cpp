// On-demand downloads served from the development server, into a connected sync root of the
// Linux cloud files layer. The bookkeeping of running downloads, on requests made up by the
// test, is in download_request_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/internal/api/api.h"
#include "app/internal/controller/user/cf_transfer_recorder_test.h"
#include "app/internal/controller/user/user.h"
#include "tools/testkit/server.h"
#include "tools/testkit/testkit.h"
#include "x/windowsx/cfapi/layer_test_fixture_linux.h"

namespace user {
namespace {

using cfapi::testing_linux::Contents;

// 300000 bytes is more than two 131072-byte transfers, so a whole-file hydration ends with a
// shorter one: 300000 - 2 × 131072 = 37856.
constexpr std::int64_t kSize = 300000;

// Byte i is (i*7 + i/4096 + seed) & 0xFF. The i/4096 term keeps blocks from repeating at a
// 4096-byte shift: with seed 0, byte 0 is 0 and byte 4096 is (28672 + 1) & 0xFF = 1. A range
// served from the wrong offset therefore shows in the contents.
std::string pattern(std::int64_t size, int seed = 0) {
  std::string s(static_cast<std::size_t>(size), '\0');
  for (std::int64_t i = 0; i < size; ++i) {
    s[static_cast<std::size_t>(i)] = static_cast<char>((i * 7 + i / 4096 + seed) & 0xFF);
  }
  return s;
}

// Goes straight to the server's storage rather than through the file API, with the commit time
// floored to whole milliseconds.
void putFile(testkit::DevServer& server, const std::string& p, const std::string& content) {
  auto up = server->storage().BeginUpload();
  ASSERT_TRUE(up);
  (*up)->Write(content.data(), content.size());
  auto r = server->storage().CommitFile(
      p, **up, std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()),
      false);
  ASSERT_TRUE(r) << p << ": " << r.error().message;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT needs a void function. A failed start
// returns null, and SetUp asserts on that.
std::unique_ptr<testkit::DevServer> startServer() {
  auto s = testkit::DevServer::Start();
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

class DownloadLayerTest : public cfapi::testing_linux::LinuxLayerTest {
 protected:
  // The lambdas read session only when a callback runs, so they reach the handle that SetUp
  // creates after the layer's own SetUp.
  cfapi::CfCallbackRegistration Callbacks() override {
    cfapi::CfCallbackRegistration r;
    r.FetchData = [this](const cfapi::CfCallbackInfo* i,
                         const cfapi::CfCallbackParametersFetchData* p) {
      session->fetchDataCallback(i, p);
    };
    r.CancelFetchData = [this](const cfapi::CfCallbackInfo* i,
                               const cfapi::CfCallbackParametersCancel* p) {
      session->cancelFetchDataCallback(i, p);
    };
    return r;
  }

  void SetUp() override {
    server = startServer();
    ASSERT_TRUE(server);
    LinuxLayerTest::SetUp();
    if (HasFatalFailure()) return;
    // Without on-demand hydration, no fetch callback would ever reach the session, so every test
    // here would be moot.
    if (!OnDemand()) GTEST_SKIP() << "placeholders are filled at creation without the hook";
    pathx = path::New("u1", root);
    // The recorder is given as the transfer, so handle::transfer() sends every transfer and
    // completion to rec rather than the default.
    session = std::make_unique<handle>(
        handle::Parts{.ctx = ctx.Ctx(),
                      .info = {.authId = "u1", .mountPath = root, .storagePath = root},
                      .path = pathx,
                      .api = api::New(server->ApiOptions()),
                      .transfer = rec});
    make("home", 0, true);
    // The trash folder lets a test reach the InTrash check in fetchFileToLocal, which fails a
    // request before the API is asked.
    make("trash", 0, true);
  }

  void TearDown() override {
    rec->close();
    // ctx.Stop waits for running download tasks to end, as the first test relies on. So none of
    // them outlives the layer torn down next.
    ctx.Stop();
    LinuxLayerTest::TearDown();
  }

  // A placeholder at rel (below root, "/"-separated) with no data; returns its full path.
  std::string make(const std::string& rel, std::int64_t size, bool folder = false) {
    // Splits at the last '/': "home/f/a.bin" gives base root + "/home/f" and name "a.bin", while
    // "home" gives base root and name "home".
    const auto slash = rel.rfind('/');
    const std::string base = slash == std::string::npos ? root : root + "/" + rel.substr(0, slash);
    cfapi::CfPlaceholderCreateInfos entries(1);
    entries[0].RelativeFileName = slash == std::string::npos ? rel : rel.substr(slash + 1);
    entries[0].FsMetadata.FileSize = size;
    entries[0].FsMetadata.BasicInfo.FileAttributes =
        folder ? cfapi::FileAttributeDirectory : cfapi::FileAttributeNormal;
    EXPECT_FALSE(cfapi::CfCreatePlaceholders(base, entries, cfapi::CfCreateFlagNone).Err) << rel;
    return root + "/" + rel;
  }

  // A file on the server and its placeholder; returns the placeholder's full path.
  std::string remoteFile(const std::string& rel, const std::string& content) {
    // The server path is "/" + rel, the same path below root that the handle's ToRemotePath maps
    // the placeholder to.
    putFile(*server, "/" + rel, content);
    return make(rel, static_cast<std::int64_t>(content.size()));
  }

  // Hydrate blocks until the request completes. Running it on its own thread lets the test cancel
  // and release held transfers meanwhile.
  std::future<errorx::Error> hydrateAsync(const std::string& p) {
    return std::async(std::launch::async, [p] { return Hydrate(p); });
  }

  testkit::RootContext ctx;
  std::unique_ptr<testkit::DevServer> server;
  std::shared_ptr<transferRecorder> rec = std::make_shared<transferRecorder>(true);
  std::shared_ptr<path::Path> pathx;
  std::unique_ptr<handle> session;
};

// The expected pieces are 0+131072, 131072+131072 and 262144+37856 = 300000. Each transfer is
// followed by progress of kSize total and offset+length completed.
TEST_F(DownloadLayerTest, ServesTheRangeIn128KiBTransfersWithProgress) {
  const std::string content = pattern(kSize);
  const std::string p = remoteFile("home/a.bin", content);

  ASSERT_FALSE(Hydrate(p));
  // The request is complete with the last transfer; its progress report follows: wait for the
  // download task to end.
  ctx.Stop();

  const auto transfers = rec->transfers();
  ASSERT_EQ(transfers.size(), 3u);
  const std::int64_t wantOffsets[] = {0, 131072, 262144};
  const std::int64_t wantLengths[] = {131072, 131072, 37856};
  std::vector<progressEvent> wantProgress;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(transfers[i].offset, wantOffsets[i]);
    EXPECT_EQ(transfers[i].length, wantLengths[i]);
    wantProgress.push_back({transfers[i].transferKey, kSize, wantOffsets[i] + wantLengths[i]});
  }
  EXPECT_EQ(rec->progress(), wantProgress);
  EXPECT_EQ(Info(p).OnDiskDataSize, kSize);
  EXPECT_EQ(Contents(p), content);
  // A delivered download ends in finishRequest without any completion call, since the last
  // transfer already completed the request.
  EXPECT_FALSE(rec->completions().TryRecv().has_value());
  // No entry of a running download is left.
  EXPECT_EQ(session->DownloadsInProgress(), 0u);
}

struct serverFault {
  const char* name;
  void (*arm)(devserver::Faults& f, const std::string& path);
};

// Cutting at 100000 bytes stops the body short of one 131072-byte buffer, so nothing may be
// transferred. The 500 and 404 faults fail before any body is read.
const serverFault kServerFaults[] = {
    {"Status500", [](devserver::Faults& f, const std::string& p) { f.FailNext(p, 500); }},
    {"Status404", [](devserver::Faults& f, const std::string& p) { f.FailNext(p, 404); }},
    {"ConnectionCutMidBody",
     [](devserver::Faults& f, const std::string& p) { f.CutNextDownload(p, 100000); }},
};

class DownloadFaultTest : public DownloadLayerTest,
                          public ::testing::WithParamInterface<serverFault> {};

TEST_P(DownloadFaultTest, FailedDownloadCompletesUnsuccessfulAndLeavesNoData) {
  const std::string p = remoteFile("home/a.bin", pattern(kSize));
  GetParam().arm((*server)->faults(), "/home/a.bin");

  const errorx::Error err = Hydrate(p);
  // The request was completed with StatusUnsuccessful, which the layer reports to the hydrating
  // caller as ErrCloudUnsuccessful.
  EXPECT_TRUE(cfapi::ErrCloudUnsuccessful.Is(err)) << (err ? err.Message() : "no error");

  auto done = rec->completions().TryRecv();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, cfapi::StatusUnsuccessful);
  EXPECT_EQ(done->offset, 0);
  EXPECT_EQ(done->length, kSize);
  EXPECT_TRUE(rec->transfers().empty());
  EXPECT_EQ(Info(p).OnDiskDataSize, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, DownloadFaultTest, ::testing::ValuesIn(kServerFaults),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(DownloadLayerTest, TrashIsAnsweredWithoutAskingTheServer) {
  putFile(*server, "/trash/old.bin", pattern(5000));
  const std::string p = make("trash/old.bin", 5000);
  (*server)->journal().Clear();

  EXPECT_TRUE(cfapi::ErrCloudUnsuccessful.Is(Hydrate(p)));
  auto done = rec->completions().TryRecv();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, cfapi::StatusUnsuccessful);
  EXPECT_TRUE((*server)->journal().Entries().empty());
  EXPECT_EQ(Info(p).OnDiskDataSize, 0);
}

struct cancelCase {
  const char* name;
  std::int64_t offset;
  std::int64_t length;
  bool wantCancelled;
};

// The cancel callback looks up the exact string path + offset + length. A different length or
// offset forms another key, finds no entry, and the download runs to its end.
const cancelCase kCancelCases[] = {
    {"SameRange_Cancelled", 0, kSize, true},
    {"OtherLength_NotConcerned", 0, kSize - 1, false},
    {"OtherOffset_NotConcerned", 4096, kSize, false},
};

class CancelCallbackTest : public DownloadLayerTest,
                           public ::testing::WithParamInterface<cancelCase> {};

TEST_P(CancelCallbackTest, StopsTheDownloadOfExactlyThatRange) {
  const cancelCase& c = GetParam();
  const std::string content = pattern(kSize);
  const std::string p = remoteFile("home/a.bin", content);
  // The first transfer is held, so the download is still running, with its entry already stored,
  // when the cancel arrives.
  rec->holdFirstTransfers();
  auto hydration = hydrateAsync(p);
  const cfapi::CfRequestKey key = *rec->held().Recv();

  cfapi::CfCallbackInfo info;
  // The callback joins VolumeDosName and NormalizedPath, and p is already the full path, so the
  // volume is left empty.
  info.NormalizedPath = p;
  cfapi::CfCallbackParametersCancel params;
  params.FileOffset = c.offset;
  params.Length = c.length;
  session->cancelFetchDataCallback(&info, &params);
  // Released after the cancel, so the held transfer returns with the stop already requested.
  rec->release(key);

  const errorx::Error err = hydration.get();
  if (c.wantCancelled) {
    EXPECT_TRUE(cfapi::ErrCloudRequestCanceled.Is(err)) << (err ? err.Message() : "no error");
    auto done = rec->completions().Recv();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, cfapi::StatusCancelled);
    // The held transfers never all went out, so less than the whole file is on disk.
    EXPECT_LT(Info(p).OnDiskDataSize, kSize);
  } else {
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(Contents(p), content);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelCallbackTest, ::testing::ValuesIn(kCancelCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(DownloadLayerTest, CancelDownloadOfAFolderStopsEverythingBelowIt) {
  for (const char* folder : {"/home/f", "/home/f/sub"}) {
    ASSERT_TRUE((*server)->storage().CreateFolder(folder));
    make(std::string(folder).substr(1), 0, true);
  }
  const std::string content = pattern(kSize);
  const std::string inside1 = remoteFile("home/f/a.bin", content);
  const std::string inside2 = remoteFile("home/f/sub/b.bin", content);
  const std::string outside = remoteFile("home/other.bin", content);
  rec->holdFirstTransfers();
  auto h1 = hydrateAsync(inside1);
  auto h2 = hydrateAsync(inside2);
  auto h3 = hydrateAsync(outside);
  std::vector<cfapi::CfRequestKey> keys;
  // All three are waited for: each download's entry is stored before its task starts, so all three
  // are in the map when CancelDownload scans it.
  for (int i = 0; i < 3; ++i) keys.push_back(*rec->held().Recv());

  // Stops every running download whose key starts with this folder's path string, which covers
  // both files below f but not home/other.bin.
  session->CancelDownload(pathx->NewLocalPath(root + "/home/f"));
  for (cfapi::CfRequestKey k : keys) rec->release(k);

  EXPECT_TRUE(cfapi::ErrCloudRequestCanceled.Is(h1.get()));
  EXPECT_TRUE(cfapi::ErrCloudRequestCanceled.Is(h2.get()));
  EXPECT_FALSE(h3.get());
  EXPECT_EQ(Contents(outside), content);
  // Only the two cancelled requests send completions; the outside one is delivered and sends none.
  for (int i = 0; i < 2; ++i) {
    auto done = rec->completions().Recv();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, cfapi::StatusCancelled);
  }
}

}  // namespace
}  // namespace user
