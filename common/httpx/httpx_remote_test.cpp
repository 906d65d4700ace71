// The HTTP client against a development server in another process: what must hold for every
// transport, and the only way to check it where the server cannot run in the test program
// (the WinHTTP transport under Wine).
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <utility>
#include <vector>

#include "common/config/config.h"
#include "common/httpx/httpx.h"
#include "tools/testkit/remote.h"

namespace {

using namespace std::chrono_literals;
using testkit::RemoteDevServer;

class HttpxRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RemoteDevServer::Available()) {
      GTEST_SKIP() << "no development server beside this program (scripts/with-devserver)";
    }
    auto s = RemoteDevServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    client_ = server_->NewClient();
    std::tie(ctx_, stop_) = contextx::New();
  }
  void TearDown() override {
    if (stop_) stop_();
  }

  httpx::Request Get(const RemoteDevServer& server, const std::string& path) {
    return {"GET",
            "https://" + server.Host() + "/oskel/v1/files" + path,
            {{"Authorization", "Bearer " + server.Token()}},
            nullptr};
  }

  std::unique_ptr<RemoteDevServer> server_;
  std::shared_ptr<httpx::Client> client_;
  contextx::Sync ctx_;
  contextx::StopFunc stop_;
};

TEST_F(HttpxRemoteTest, ReplacesAnyUserAgentWithTheProgramsOwn) {
  auto req = Get(*server_, "/home");
  req.headers.emplace_back("User-Agent", "curl/8.0");
  req.headers.emplace_back("user-agent", "other/1.0");
  auto resp = client_->Do(ctx_, req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  auto entries = server_->Journal();
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 1U);
  EXPECT_EQ((*entries)[0].userAgents, std::vector<std::string>{commonconfig::UserAgent()});
}

TEST_F(HttpxRemoteTest, ReusesOneConnectionForSequentialRequests) {
  // The client is the first to reach the server: under Wine, WinHTTP pools connections for the
  // whole process, and would otherwise take over the control client's connection.
  for (int i = 0; i < 20; ++i) {
    auto resp = client_->Do(ctx_, Get(*server_, "/home"));
    ASSERT_TRUE(resp) << resp.error().Message();
    auto body = resp->ReadAll();
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_NE(body->find("\"children\""), std::string::npos);
  }
  EXPECT_EQ(client_->GetStats().requests, 20U);
  EXPECT_EQ(client_->GetStats().newConnections, 1U);
  auto entries = server_->Journal();
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_EQ(entries->size(), 20U);
}

// A server that fails the check gets no answer through; with the system's trust store the
// handshake fails, so it gets nothing of the request either.
TEST_F(HttpxRemoteTest, RejectsServersItCannotVerify) {
  auto other = RemoteDevServer::Start();
  ASSERT_TRUE(other) << other.error().Message();
  // The same certificate and key served under an address the certificate does not name.
  auto alias = RemoteDevServer::Start({.host = "127.0.0.2",
                                       .certFile = server_->ServerCertFile(),
                                       .keyFile = server_->ServerKeyFile()});
  ASSERT_TRUE(alias) << alias.error().Message();

  struct Case {
    const char* name;
    std::string caFile;
    RemoteDevServer* server;
  };
  const Case cases[] = {
      {"SystemTrustStore", "", server_.get()},
      {"OtherCertificate", (*other)->CaFile(), server_.get()},
      {"HostNotInCertificate", server_->CaFile(), alias->get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = httpx::NewClient({.caFile = c.caFile});
    auto resp = client->Do(ctx_, Get(*c.server, "/home"));
    EXPECT_FALSE(resp);
    if (c.caFile.empty()) {
      auto entries = c.server->Journal();
      ASSERT_TRUE(entries) << entries.error().Message();
      EXPECT_TRUE(entries->empty());
    }
  }
  // The alias itself is sound: trusted under the name its certificate carries, it answers.
  auto sound = client_->Do(ctx_, Get(*server_, "/home"));
  ASSERT_TRUE(sound) << sound.error().Message();
  EXPECT_EQ(sound->status, 200);
}

TEST_F(HttpxRemoteTest, CancelStopsAWaitingRequestPromptly) {
  ASSERT_FALSE(server_->Hang());
  auto [ctx, cancel] = ctx_.WithCancel();
  errorx::Result<httpx::Response> result;
  std::thread caller([&, c = ctx] { result = client_->Do(c, Get(*server_, "/home")); });
  ASSERT_FALSE(server_->WaitHeld(1));
  cancel();
  caller.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(errorx::Is(result.error(), contextx::ErrCanceled)) << result.error().Message();
  EXPECT_EQ(client_->GetStats().requests, 1U);
  // The call ended because of the cancel, not an answer: the server still holds the request.
  auto entries = server_->Journal();
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_TRUE(entries->empty());
  ASSERT_FALSE(server_->Resume());
}

TEST_F(HttpxRemoteTest, ServerThatNeverAnswersFailsAfterTheStallTimeout) {
  ASSERT_FALSE(server_->Hang());
  auto client = httpx::NewClient({.caFile = server_->CaFile(), .stallTimeout = 300ms});
  auto resp = client->Do(ctx_, Get(*server_, "/home"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errorx::Is(resp.error(), httpx::ErrTimeout)) << resp.error().Message();
  auto entries = server_->Journal();
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_TRUE(entries->empty());
  ASSERT_FALSE(server_->Resume());
}

// A request body that the transport pulls piece by piece, counting the pieces.
class CountingBody : public httpx::Body {
 public:
  CountingBody(std::size_t size, bool sized) : size_(size), sized_(sized) {}
  errorx::Result<std::size_t> Read(std::span<std::byte> out) override {
    const std::size_t n = std::min(out.size(), size_ - pos_);
    for (std::size_t i = 0; i < n; ++i) out[i] = std::byte{'a'};
    pos_ += n;
    if (n > 0) ++reads_;
    return n;
  }
  errorx::Result<void> Rewind() override {
    pos_ = 0;
    return {};
  }
  std::optional<std::uint64_t> Length() const override {
    if (!sized_) return std::nullopt;
    return size_;
  }
  int reads() const { return reads_; }

 private:
  std::size_t size_;
  bool sized_;
  std::size_t pos_ = 0;
  int reads_ = 0;
};

TEST_F(HttpxRemoteTest, SendsBodiesWithTheirLengthOrChunked) {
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
    ASSERT_FALSE(server_->ClearJournal());
    auto resp = client_->Do(
        ctx_, httpx::Request{"PATCH",
                             "https://" + server_->Host() + "/oskel/v1/files/home/missing",
                             {{"Authorization", "Bearer " + server_->Token()}},
                             c.body});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 404);
    auto entries = server_->Journal();
    ASSERT_TRUE(entries) << entries.error().Message();
    ASSERT_EQ(entries->size(), 1U);
    EXPECT_EQ((*entries)[0].body, payload);
    EXPECT_EQ((*entries)[0].contentLength, c.contentLength);
    EXPECT_EQ((*entries)[0].transferEncoding, c.transferEncoding);
  }
}

// Large bodies stream both ways: the request body is pulled in many pieces, never asked for
// whole, with or without a known length; the response body arrives through the reader's own
// small buffer.
TEST_F(HttpxRemoteTest, StreamsLargeBodiesBothWays) {
  constexpr std::size_t kSize = std::size_t{8} << 20;
  for (bool sized : {true, false}) {
    SCOPED_TRACE(sized ? "Sized" : "Chunked");
    auto body = std::make_shared<CountingBody>(kSize, sized);
    auto put = client_->Do(
        ctx_, httpx::Request{"PUT",
                             "https://" + server_->Host() + "/control/v1/downloads/big.bin",
                             {{"Authorization", "Bearer " + server_->ControlToken()}},
                             body});
    ASSERT_TRUE(put) << put.error().Message();
    EXPECT_EQ(put->status, 200);
    ASSERT_TRUE(put->ReadAll());
    EXPECT_GT(body->reads(), 8);

    auto get = client_->Do(
        ctx_, httpx::Request{
                  "GET", "https://" + server_->Host() + "/oskel-desktop/big.bin", {}, nullptr});
    ASSERT_TRUE(get) << get.error().Message();
    ASSERT_EQ(get->status, 200);
    std::array<std::byte, 16 * 1024> buf;
    std::size_t total = 0;
    bool allA = true;
    for (;;) {
      auto n = get->body->Read(buf);
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      for (std::size_t i = 0; i < *n; ++i) allA = allA && buf[i] == std::byte{'a'};
      total += *n;
    }
    EXPECT_EQ(total, kSize);
    EXPECT_TRUE(allA);
  }
}

}  // namespace
