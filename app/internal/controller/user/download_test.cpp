// On-demand downloads served from the development server, into a connected sync root of the
// Linux cloud files layer (and, for the bookkeeping of running downloads, into requests made up
// by the test).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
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

constexpr std::int64_t kSize = 300000;

std::string pattern(std::int64_t size, int seed = 0) {
  std::string s(static_cast<std::size_t>(size), '\0');
  for (std::int64_t i = 0; i < size; ++i) {
    s[static_cast<std::size_t>(i)] = static_cast<char>((i * 7 + i / 4096 + seed) & 0xFF);
  }
  return s;
}

void putFile(testkit::DevServer& server, const std::string& p, const std::string& content) {
  auto up = server->storage().BeginUpload();
  ASSERT_TRUE(up);
  (*up)->Write(content.data(), content.size());
  auto r = server->storage().CommitFile(
      p, **up, std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()),
      false);
  ASSERT_TRUE(r) << p << ": " << r.error().message;
}

std::unique_ptr<testkit::DevServer> startServer() {
  auto s = testkit::DevServer::Start();
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

class DownloadLayerTest : public cfapi::testing_linux::LinuxLayerTest {
 protected:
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
    if (!OnDemand()) GTEST_SKIP() << "placeholders are filled at creation without the hook";
    pathx = path::New("u1", root);
    session = std::make_unique<handle>(
        handle::Parts{.ctx = ctx.Ctx(),
                      .info = {.authId = "u1", .mountPath = root, .storagePath = root},
                      .path = pathx,
                      .api = api::New(server->ApiOptions()),
                      .transfer = rec});
    make("home", 0, true);
    make("trash", 0, true);
  }

  void TearDown() override {
    rec->close();
    ctx.Stop();
    LinuxLayerTest::TearDown();
  }

  // A placeholder at rel (below root, "/"-separated) with no data; returns its full path.
  std::string make(const std::string& rel, std::int64_t size, bool folder = false) {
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
    putFile(*server, "/" + rel, content);
    return make(rel, static_cast<std::int64_t>(content.size()));
  }

  std::future<errorx::Error> hydrateAsync(const std::string& p) {
    return std::async(std::launch::async, [p] { return Hydrate(p); });
  }

  testkit::RootContext ctx;
  std::unique_ptr<testkit::DevServer> server;
  std::shared_ptr<transferRecorder> rec = std::make_shared<transferRecorder>(true);
  std::shared_ptr<path::Path> pathx;
  std::unique_ptr<handle> session;
};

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
  EXPECT_FALSE(rec->completions().TryRecv().has_value());
  // No entry of a running download is left.
  EXPECT_EQ(session->DownloadsInProgress(), 0u);
}

struct serverFault {
  const char* name;
  void (*arm)(devserver::Faults& f, const std::string& path);
};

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
  rec->holdFirstTransfers();
  auto hydration = hydrateAsync(p);
  const cfapi::CfRequestKey key = *rec->held().Recv();

  cfapi::CfCallbackInfo info;
  info.NormalizedPath = p;
  cfapi::CfCallbackParametersCancel params;
  params.FileOffset = c.offset;
  params.Length = c.length;
  session->cancelFetchDataCallback(&info, &params);
  rec->release(key);

  const errorx::Error err = hydration.get();
  if (c.wantCancelled) {
    EXPECT_TRUE(cfapi::ErrCloudRequestCanceled.Is(err)) << (err ? err.Message() : "no error");
    auto done = rec->completions().Recv();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, cfapi::StatusCancelled);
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
  for (int i = 0; i < 3; ++i) keys.push_back(*rec->held().Recv());

  session->CancelDownload(pathx->NewLocalPath(root + "/home/f"));
  for (cfapi::CfRequestKey k : keys) rec->release(k);

  EXPECT_TRUE(cfapi::ErrCloudRequestCanceled.Is(h1.get()));
  EXPECT_TRUE(cfapi::ErrCloudRequestCanceled.Is(h2.get()));
  EXPECT_FALSE(h3.get());
  EXPECT_EQ(Contents(outside), content);
  for (int i = 0; i < 2; ++i) {
    auto done = rec->completions().Recv();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, cfapi::StatusCancelled);
  }
}

// Requests made up by the test and answered into the recorder only: the bookkeeping of running
// downloads, and faults inside a download.
class DownloadRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = startServer();
    ASSERT_TRUE(server);
    putFile(*server, "/home/a.bin", pattern(kSize));
    session = newSession(api::New(server->ApiOptions()));
  }

  void TearDown() override {
    rec->close();
    ctx.Stop();
  }

  std::unique_ptr<handle> newSession(std::shared_ptr<api::Handle> client) {
    return std::make_unique<handle>(
        handle::Parts{.ctx = ctx.Ctx(),
                      .info = {.authId = "u1", .mountPath = "/sync", .storagePath = "/sync"},
                      .path = pathx,
                      .api = std::move(client),
                      .transfer = rec});
  }

  static cfapi::CfCallbackInfo request(cfapi::CfRequestKey key) {
    cfapi::CfCallbackInfo info;
    info.ConnectionKey.Internal = 1;
    info.NormalizedPath = "/sync/home/a.bin";
    info.TransferKey = key;
    info.RequestKey = key;
    return info;
  }

  testkit::RootContext ctx;
  std::unique_ptr<testkit::DevServer> server;
  std::shared_ptr<transferRecorder> rec = std::make_shared<transferRecorder>(false);
  std::shared_ptr<path::Path> pathx = path::New("u1", "/sync");
  std::unique_ptr<handle> session;
};

TEST_F(DownloadRequestTest, AnEndedDownloadLeavesALaterOneOfTheSameRangeCancellable) {
  cfapi::CfCallbackParametersFetchData range;
  range.RequiredFileOffset = 0;
  range.RequiredLength = kSize;
  rec->holdFirstTransfers();
  const cfapi::CfCallbackInfo first = request(1);
  const cfapi::CfCallbackInfo second = request(2);
  session->fetchDataCallback(&first, &range);
  ASSERT_EQ(rec->held().Recv(), 1);
  session->fetchDataCallback(&second, &range);
  ASSERT_EQ(rec->held().Recv(), 2);
  EXPECT_EQ(session->DownloadsInProgress(), 1u);  // one entry per range

  // The first download fails and ends; the entry now belongs to the second one.
  rec->release(1, cfapi::ErrInvalidArgument.Err());
  auto failed = rec->completions().Recv();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->key, 1);
  EXPECT_EQ(failed->status, cfapi::StatusUnsuccessful);
  EXPECT_EQ(session->DownloadsInProgress(), 1u);

  cfapi::CfCallbackParametersCancel cancel;
  cancel.FileOffset = 0;
  cancel.Length = kSize;
  session->cancelFetchDataCallback(&second, &cancel);
  rec->release(2);
  auto cancelled = rec->completions().Recv();
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->key, 2);
  EXPECT_EQ(cancelled->status, cfapi::StatusCancelled);
  ctx.Stop();
  EXPECT_EQ(session->DownloadsInProgress(), 0u);
}

// A body that ends cleanly after `size` bytes.
class shortBody final : public httpx::ResponseBody {
 public:
  explicit shortBody(std::size_t size) : left_(size) {}
  errorx::Result<std::size_t> Read(std::span<std::byte> out) override {
    const std::size_t n = std::min(left_, out.size());
    std::fill_n(out.begin(), n, std::byte{0x5A});
    left_ -= n;
    return n;
  }
  void Close() override {}

 private:
  std::size_t left_;
};

// A file API client whose downloads are made by the test.
class fakeClient final : public api::Handle {
 public:
  using DownloadFunc = std::function<errorx::Result<std::unique_ptr<httpx::ResponseBody>>()>;
  explicit fakeClient(DownloadFunc download) : download_(std::move(download)) {}

  errorx::Result<api::IFileSystemItem> GetMetadata(const contextx::Sync&,
                                                   const std::string&) override {
    return errorx::Fail(errorx::New("unused"));
  }
  errorx::Result<std::unique_ptr<httpx::ResponseBody>> DownloadFile(const contextx::Sync&,
                                                                    const std::string&,
                                                                    std::int64_t,
                                                                    std::int64_t) override {
    return download_();
  }
  errorx::Result<std::string> UploadFile(const contextx::Sync&, const std::string&, api::File&,
                                         api::ProgressCallback) override {
    return errorx::Fail(errorx::New("unused"));
  }
  errorx::Result<void> CreateDirectory(const contextx::Sync&, const std::string&) override {
    return errorx::Fail(errorx::New("unused"));
  }
  errorx::Result<void> MoveRenameTo(const contextx::Sync&, const std::string&, const std::string&,
                                    const std::string&) override {
    return errorx::Fail(errorx::New("unused"));
  }
  errorx::Result<void> DeleteItem(const contextx::Sync&, const std::string&) override {
    return errorx::Fail(errorx::New("unused"));
  }

 private:
  DownloadFunc download_;
};

TEST_F(DownloadRequestTest, ABodyEndingShortCompletesTheRequestAsFailed) {
  session = newSession(
      std::make_shared<fakeClient>([]() -> errorx::Result<std::unique_ptr<httpx::ResponseBody>> {
        return std::make_unique<shortBody>(200000);
      }));
  cfapi::CfCallbackParametersFetchData range;
  range.RequiredFileOffset = 0;
  range.RequiredLength = kSize;
  const cfapi::CfCallbackInfo info = request(4);
  session->fetchDataCallback(&info, &range);
  auto done = rec->completions().Recv();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, cfapi::StatusUnsuccessful);
  EXPECT_EQ(done->length, kSize);
  // Only whole buffers went out; the odd-sized rest is not the end of the range.
  const auto transfers = rec->transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].length, 131072);
}

TEST_F(DownloadRequestTest, AFaultInsideTheDownloadCompletesTheRequestAtOnce) {
  session = newSession(
      std::make_shared<fakeClient>([]() -> errorx::Result<std::unique_ptr<httpx::ResponseBody>> {
        throw std::runtime_error("injected fault");
      }));
  cfapi::CfCallbackParametersFetchData range;
  range.RequiredFileOffset = 8192;
  range.RequiredLength = 1000;
  const cfapi::CfCallbackInfo info = request(3);
  session->fetchDataCallback(&info, &range);
  auto done = rec->completions().Recv();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->key, 3);
  EXPECT_EQ(done->status, cfapi::StatusUnsuccessful);
  EXPECT_EQ(done->offset, 8192);
  EXPECT_EQ(done->length, 1000);
  ctx.Stop();
  EXPECT_EQ(session->DownloadsInProgress(), 0u);
}

// No server here: a development server stopped before it served anything can hang its stop.
TEST(DownloadCallbackTest, NullRecordsAreIgnored) {
  testkit::RootContext ctx;
  auto rec = std::make_shared<transferRecorder>(false);
  handle session(handle::Parts{.ctx = ctx.Ctx(),
                               .info = {.authId = "u1"},
                               .path = path::New("u1", "/sync"),
                               .transfer = rec});
  session.fetchDataCallback(nullptr, nullptr);
  session.cancelFetchDataCallback(nullptr, nullptr);
  EXPECT_EQ(session.DownloadsInProgress(), 0u);
  EXPECT_FALSE(rec->completions().TryRecv().has_value());
}

}  // namespace
}  // namespace user
