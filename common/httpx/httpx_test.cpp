#include "common/httpx/httpx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/config/config.h"
#include "tools/devserver/server.h"

namespace {

namespace fs = std::filesystem;

fs::path TempDir(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("httpx_test_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  return dir;
}

class HttpxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto s = devserver::Server::Start({.dataDir = dir_});
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    client_ = httpx::NewClient({.caFile = server_->CertFile().string()});
    std::tie(ctx_, stop_) = contextx::New();
  }
  void TearDown() override {
    if (stop_) stop_();
    if (server_) server_->Stop();
    fs::remove_all(dir_);
  }

  httpx::Request Get(const std::string& path) {
    return httpx::Request{"GET",
                          "https://" + server_->Host() + "/oskel/v1/files" + path,
                          {{"Authorization", "Bearer " + server_->Token()}},
                          nullptr};
  }

  fs::path dir_;
  std::unique_ptr<devserver::Server> server_;
  std::shared_ptr<httpx::Client> client_;
  contextx::Sync ctx_;
  contextx::StopFunc stop_;
};

TEST_F(HttpxTest, ReplacesAnyUserAgentWithTheProgramsOwn) {
  auto req = Get("/home");
  req.headers.emplace_back("User-Agent", "curl/8.0");
  req.headers.emplace_back("user-agent", "other/1.0");
  auto resp = client_->Do(ctx_, req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  auto entries = server_->journal().Entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].userAgents, std::vector<std::string>{commonconfig::UserAgent()});
}

TEST_F(HttpxTest, ReusesOneConnectionForSequentialRequests) {
  for (int i = 0; i < 20; ++i) {
    auto resp = client_->Do(ctx_, Get("/home"));
    ASSERT_TRUE(resp) << resp.error().Message();
    ASSERT_TRUE(resp->ReadAll());
  }
  EXPECT_EQ(client_->GetStats().requests, 20U);
  EXPECT_EQ(client_->GetStats().newConnections, 1U);
  EXPECT_EQ(server_->GetStats().fullHandshakes, 1U);
}

TEST_F(HttpxTest, RejectsServersItCannotVerify) {
  struct Case {
    const char* name;
    std::string caFile;
    std::string host;
  };
  // A second server with a certificate of its own: its certificate does not vouch for the first.
  auto otherDir = TempDir("other");
  auto other = devserver::Server::Start({.dataDir = otherDir});
  ASSERT_TRUE(other);
  // The same server reached under an address its certificate does not name.
  auto aliasDir = TempDir("alias");
  fs::create_directories(aliasDir);
  fs::copy_file(server_->CertFile(), aliasDir / "cert.pem");
  fs::copy_file(dir_ / "key.pem", aliasDir / "key.pem");
  auto alias = devserver::Server::Start({.dataDir = aliasDir, .host = "127.0.0.2"});
  ASSERT_TRUE(alias) << alias.error().Message();

  const Case cases[] = {
      {"SystemTrustStore", "", server_->Host()},
      {"OtherCertificate", (*other)->CertFile().string(), server_->Host()},
      {"HostNotInCertificate", server_->CertFile().string(), (*alias)->Host()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = httpx::NewClient({.caFile = c.caFile});
    auto resp = client->Do(ctx_, httpx::Request{"GET",
                                                "https://" + c.host + "/oskel/v1/files/",
                                                {{"Authorization", "Bearer " + server_->Token()}},
                                                nullptr});
    EXPECT_FALSE(resp);
  }
  (*other)->Stop();
  (*alias)->Stop();
  fs::remove_all(otherDir);
  fs::remove_all(aliasDir);
}

TEST_F(HttpxTest, CancelStopsAWaitingRequestPromptly) {
  server_->faults().Hang();
  auto [ctx, cancel] = ctx_.WithCancel();
  errorx::Result<httpx::Response> result;
  std::thread caller([&, c = ctx] { result = client_->Do(c, Get("/home")); });
  ASSERT_TRUE(server_->faults().WaitHeld(1));
  auto start = std::chrono::steady_clock::now();
  cancel();
  caller.join();
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_TRUE(errorx::Is(result.error(), contextx::ErrCanceled)) << result.error().Message();
  EXPECT_LT(elapsed, std::chrono::milliseconds(100));
}

TEST_F(HttpxTest, SendsBodiesWithTheirLengthOrChunked) {
  struct Case {
    const char* name;
    std::shared_ptr<httpx::Body> body;
    std::string contentLength;
    std::string transferEncoding;
  };
  const std::string payload = R"({"path":"","name":"renamed"})";
  const Case cases[] = {
      {"Sized", httpx::BytesBody(payload), std::to_string(payload.size()), ""},
      {"Unsized", httpx::BytesBodyUnsized(payload), "", "chunked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->journal().Clear();
    auto resp = client_->Do(
        ctx_, httpx::Request{"PATCH",
                             "https://" + server_->Host() + "/oskel/v1/files/home/missing",
                             {{"Authorization", "Bearer " + server_->Token()}},
                             c.body});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 404);
    auto entries = server_->journal().Entries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].body, payload);
    EXPECT_EQ(entries[0].contentLength, c.contentLength);
    EXPECT_EQ(entries[0].transferEncoding, c.transferEncoding);
    EXPECT_EQ(entries[0].contentType, "");
  }
}

}  // namespace
