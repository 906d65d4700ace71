// The bookkeeping of running on-demand downloads and faults inside one, on requests made up by
// the test and answered into a recorder instead of the cloud files layer: no placeholder is
// needed, so these run wherever the program does (under Wine against a development server
// running natively beside it).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/internal/api/api.h"
#include "app/internal/controller/user/cf_transfer_recorder_test.h"
#include "app/internal/controller/user/user.h"
#include "tools/testkit/remote.h"
#include "tools/testkit/testkit.h"

#ifdef _WIN32
// windows.h names CreateDirectoryW CreateDirectory by a macro, which would rename the method.
#undef CreateDirectory
#endif

namespace user {
namespace {

constexpr std::int64_t kSize = 300000;

// The sync root and a file in it as the system names them in a callback: a drive and a path on
// it on Windows, a path from the root on Linux.
#ifdef _WIN32
constexpr const char* kRoot = R"(C:\sync)";
constexpr const char* kVolume = "C:";
constexpr const char* kFilePath = R"(\sync\home\a.bin)";
#else
constexpr const char* kRoot = "/sync";
constexpr const char* kVolume = "";
constexpr const char* kFilePath = "/sync/home/a.bin";
#endif

// Requests made up by the test and answered into the recorder only: the bookkeeping of running
// downloads, and faults inside a download.
class DownloadRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::RemoteDevServer::Available()) {
      GTEST_SKIP() << "no development server beside this program (scripts/with-devserver)";
    }
    auto s = testkit::RemoteDevServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    std::shared_ptr<api::Handle> client =
        api::New({.host = server->Host(),
                  .getAccessToken = [token = server->Token()](const contextx::Sync&, bool)
                      -> errorx::Result<std::string> { return token; },
                  .client = server->NewClient()});
    ASSERT_NO_FATAL_FAILURE(putFile(*client, "/home/a.bin", std::string(kSize, 'a')));
    session = newSession(std::move(client));
  }

  void putFile(api::Handle& client, const std::string& p, const std::string& content) {
    const std::string staged = tmp.Join("staged");
    ASSERT_FALSE(testkit::WriteWholeFile(staged, content));
    auto f = api::OpenFile(staged);
    ASSERT_TRUE(f) << f.error().Message();
    auto etag = client.UploadFile(ctx.Ctx(), p, **f, nullptr);
    ASSERT_TRUE(etag) << p << ": " << etag.error().Message();
  }

  void TearDown() override {
    rec->close();
    ctx.Stop();
  }

  std::unique_ptr<handle> newSession(std::shared_ptr<api::Handle> client) {
    return std::make_unique<handle>(
        handle::Parts{.ctx = ctx.Ctx(),
                      .info = {.authId = "u1", .mountPath = kRoot, .storagePath = kRoot},
                      .path = pathx,
                      .api = std::move(client),
                      .transfer = rec});
  }

  static cfapi::CfCallbackInfo request(cfapi::CfRequestKey key) {
    cfapi::CfCallbackInfo info;
    info.ConnectionKey.Internal = 1;
    info.VolumeDosName = kVolume;
    info.NormalizedPath = kFilePath;
    info.TransferKey = key;
    info.RequestKey = key;
    return info;
  }

  testkit::TempDir tmp{"download-request"};
  testkit::RootContext ctx;
  std::unique_ptr<testkit::RemoteDevServer> server;
  std::shared_ptr<transferRecorder> rec = std::make_shared<transferRecorder>(false);
  std::shared_ptr<path::Path> pathx = path::New("u1", kRoot);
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
  handle session(handle::Parts{
      .ctx = ctx.Ctx(), .info = {.authId = "u1"}, .path = path::New("u1", kRoot), .transfer = rec});
  session.fetchDataCallback(nullptr, nullptr);
  session.cancelFetchDataCallback(nullptr, nullptr);
  EXPECT_EQ(session.DownloadsInProgress(), 0u);
  EXPECT_FALSE(rec->completions().TryRecv().has_value());
}

}  // namespace
}  // namespace user
