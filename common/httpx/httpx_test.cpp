/*
 * Tests the HTTP client against a development server started inside the test program, and against
 * raw loopback sockets that misbehave on purpose. Each HttpxTest gets a fresh server in its own
 * temporary directory, a client that trusts that server's certificate, and a context whose stop
 * function runs in TearDown before the server is stopped. Listener provides a bound loopback port
 * where nothing is accepted yet. ScriptedServer accepts one connection on such a port, waits for
 * the request headers, then sends pieces of an answer on a timetable. This lets the connect, stall
 * and slow-transfer timeouts be driven over plain HTTP, without TLS.
 */
#include "common/httpx/httpx.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "common/config/config.h"
#include "tools/devserver/server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback socket listening for plain HTTP, with nothing accepted yet.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is zero, so the kernel picks a free one; getsockname then writes the chosen
    // port back into addr, with len passed both in and out.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    // If setup fails, port stays 0 and the failure is recorded with ADD_FAILURE, so the test fails
    // without throwing.
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/x"; }
};

// Answers one plain-HTTP connection with a script: after each pause, the next piece of the
// answer. Then it keeps the connection open, sending nothing, until the client closes it or the
// server is destroyed.
class ScriptedServer {
 public:
  using Step = std::pair<std::chrono::milliseconds, std::string>;
  explicit ScriptedServer(std::vector<Step> steps) : listener_(8) {
    thread_ = std::thread([this, steps = std::move(steps)] {
      // Blocks until the client connects, or until the destructor shuts the listening socket down;
      // accept then fails and the thread ends without sending anything.
      conn_ = ::accept(listener_.fd, nullptr, nullptr);
      if (conn_ < 0) return;
      char buf[4096];
      std::string request;
      // Reads only up to the blank line that ends the headers. A close or error from the client
      // before that point ends the thread.
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(conn_, buf, sizeof buf, 0);
        if (n <= 0) return;
        request.append(buf, static_cast<std::size_t>(n));
      }
      for (const auto& [pause, bytes] : steps) {
        std::this_thread::sleep_for(pause);
        // MSG_NOSIGNAL makes a send to a connection the client has already closed return an error
        // instead of raising SIGPIPE, which would kill the whole test process.
        if (::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return;
      }
      // After the script, the server holds the connection open in silence, reading and discarding,
      // until the client closes it or the destructor shuts it down.
      while (::recv(conn_, buf, sizeof buf, 0) > 0) {
      }
    });
  }
  // Each shutdown wakes the thread out of a blocking accept or recv so the join can return. conn_
  // is closed only after the join, so the thread never uses a closed descriptor.
  ~ScriptedServer() {
    ::shutdown(listener_.fd, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
  }
  std::string Url() const { return listener_.Url(); }

 private:
  Listener listener_;
  // Atomic because the server thread writes it while the destructor reads it.
  std::atomic<int> conn_{-1};
  std::thread thread_;
};

fs::path TempDir(const std::string& name) {
  // The process id in the name keeps concurrent runs apart. Old contents are removed, but the
  // directory is not created here.
  auto dir = fs::temp_directory_path() / ("httpx_test_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  return dir;
}

class HttpxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the current test, so every test starts the server on a data directory of its
    // own.
    dir_ = TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto s = devserver::Server::Start({.dataDir = dir_});
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    // Trusting the server's own certificate is what lets the default client reach it over HTTPS.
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

// The two headers differ only in case; the server must still record exactly one User-Agent, the
// program's own.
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
    // Reading each body to its end is what leaves the connection free for the next request to
    // reuse.
    ASSERT_TRUE(resp->ReadAll());
  }
  EXPECT_EQ(client_->GetStats().requests, 20U);
  EXPECT_EQ(client_->GetStats().newConnections, 1U);
  // One full TLS handshake on the server confirms that all 20 requests really shared one
  // connection.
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
  // The alias serves the first server's certificate and key under the file names it loads from its
  // data directory.
  fs::copy_file(server_->CertFile(), aliasDir / "cert.pem");
  fs::copy_file(dir_ / "key.pem", aliasDir / "key.pem");
  auto alias = devserver::Server::Start({.dataDir = aliasDir, .host = "127.0.0.2"});
  ASSERT_TRUE(alias) << alias.error().Message();

  // An empty caFile means the system trust store, which does not contain the development server's
  // certificate.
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
  // The server holds incoming requests without answering; WaitHeld(1) further down ensures the
  // cancel arrives while Do is waiting for the answer.
  server_->faults().Hang();
  auto [ctx, cancel] = ctx_.WithCancel();
  errorx::Result<httpx::Response> result;
  // result is written by the caller thread and read only after the join.
  std::thread caller([&, c = ctx] { result = client_->Do(c, Get("/home")); });
  ASSERT_TRUE(server_->faults().WaitHeld(1));
  cancel();
  caller.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(errorx::Is(result.error(), contextx::ErrCanceled)) << result.error().Message();
  // The call ended because of the cancel, not an answer: the server still holds the request,
  // and no other request was sent.
  EXPECT_EQ(server_->GetStats().requests, 1U);
  EXPECT_TRUE(server_->journal().Entries().empty());
  EXPECT_EQ(client_->GetStats().requests, 1U);
}

TEST_F(HttpxTest, ConnectionAttemptFailsAfterTheConnectTimeout) {
  // A listener whose backlog is full drops further connection attempts without an answer.
  Listener full(0);
  // This connection takes the listener's only backlog slot, so the client's attempt after it gets
  // no answer at all.
  int queued = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(full.port));
  ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Plain HTTP, so no caFile is needed; only the 200 ms connect timeout can end the attempt.
  auto client = httpx::NewClient({.connectTimeout = 200ms});
  auto resp = client->Do(ctx_, httpx::Request{"GET", full.Url(), {}, nullptr});
  ::close(queued);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errorx::Is(resp.error(), httpx::ErrTimeout)) << resp.error().Message();
  // The context itself has no error, so the failure came from the client's own timeout and not
  // from a cancel.
  EXPECT_FALSE(ctx_.Err());
}

TEST_F(HttpxTest, ServerThatNeverAnswersFailsAfterTheStallTimeout) {
  server_->faults().Hang();
  auto client = httpx::NewClient({.caFile = server_->CertFile().string(), .stallTimeout = 300ms});
  auto resp = client->Do(ctx_, Get("/home"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errorx::Is(resp.error(), httpx::ErrTimeout)) << resp.error().Message();
  // The request reached the server and is held there: the client gave up on its own, and the
  // server never answered it. (A slow server may take in the request after the client gave
  // up, so this waits for it instead of looking at once.)
  ASSERT_TRUE(server_->faults().WaitHeld(1));
  EXPECT_EQ(server_->GetStats().requests, 1U);
  EXPECT_TRUE(server_->journal().Entries().empty());
  server_->faults().Resume();
}

TEST_F(HttpxTest, BodyThatStopsFlowingFailsTheReadAfterTheStallTimeout) {
  // Content-Length promises 100 bytes, but only 10 are sent. The server then stays silent with the
  // connection open, so the body read stalls.
  ScriptedServer server({{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"}});
  auto client = httpx::NewClient({.stallTimeout = 300ms});
  auto resp = client->Do(ctx_, httpx::Request{"GET", server.Url(), {}, nullptr});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  std::string got;
  std::array<std::byte, 64> buf;
  errorx::Result<std::size_t> n;
  while ((n = resp->body->Read(buf)) && *n > 0) got.append(reinterpret_cast<char*>(buf.data()), *n);
  EXPECT_EQ(got, "0123456789");
  ASSERT_FALSE(n);
  EXPECT_TRUE(errorx::Is(n.error(), httpx::ErrTimeout)) << n.error().Message();
  // The transfer stays failed.
  auto again = resp->body->Read(buf);
  // After the failure, a later read may report either another error or end of body; both pass.
  EXPECT_TRUE(!again || *again == 0);
}

TEST_F(HttpxTest, SlowButSteadyTransferHasNoOverallTimeout) {
  // Fifteen bytes, one every 100 ms: the whole answer takes far longer than the stall timeout,
  // but bytes never stop flowing for that long.
  std::vector<ScriptedServer::Step> steps{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n"}};
  // Adds 15 steps for 'a' through 'o', 100 ms apart: about 1.5 s in all, more than the 1 s stall
  // timeout, but no gap ever exceeds 100 ms.
  for (char c = 'a'; c < 'a' + 15; ++c) steps.emplace_back(100ms, std::string(1, c));
  ScriptedServer server(std::move(steps));
  auto client = httpx::NewClient({.stallTimeout = 1s});
  auto resp = client->Do(ctx_, httpx::Request{"GET", server.Url(), {}, nullptr});
  ASSERT_TRUE(resp) << resp.error().Message();
  auto body = resp->ReadAll();
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "abcdefghijklmno");
}

TEST_F(HttpxTest, SendsBodiesWithTheirLengthOrChunked) {
  struct Case {
    const char* name;
    std::shared_ptr<httpx::Body> body;
    std::string contentLength;
    std::string transferEncoding;
  };
  const std::string payload = R"({"path":"","name":"renamed"})";
  // A sized body must arrive with Content-Length equal to payload.size() and no Transfer-Encoding;
  // an unsized body must arrive chunked, with no Content-Length.
  const Case cases[] = {
      {"Sized", httpx::BytesBody(payload), std::to_string(payload.size()), ""},
      {"Unsized", httpx::BytesBodyUnsized(payload), "", "chunked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before each case, so the single journal entry checked below belongs to this case.
    server_->journal().Clear();
    auto resp = client_->Do(
        ctx_, httpx::Request{"PATCH",
                             "https://" + server_->Host() + "/oskel/v1/files/home/missing",
                             {{"Authorization", "Bearer " + server_->Token()}},
                             c.body});
    ASSERT_TRUE(resp) << resp.error().Message();
    // The target does not exist, so the answer is 404, yet the server still records the full body
    // it received.
    EXPECT_EQ(resp->status, 404);
    auto entries = server_->journal().Entries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].body, payload);
    EXPECT_EQ(entries[0].contentLength, c.contentLength);
    EXPECT_EQ(entries[0].transferEncoding, c.transferEncoding);
    // The client adds no Content-Type of its own.
    EXPECT_EQ(entries[0].contentType, "");
  }
}

}  // namespace
