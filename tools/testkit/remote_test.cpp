/*
 * Tests RemoteDevServer against a real hosting server: each test gets a separate server, faults
 * and the journal reach the test's server, and WaitHeld returns once a hung request is held. SetUp
 * starts a fresh server for every test and skips the test where no hosting server is found.
 */
#include "tools/testkit/remote.h"

#include <gtest/gtest.h>

#include <thread>

#include "x/contextx/contextx.h"

namespace testkit {
namespace {

class RemoteDevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RemoteDevServer::Available()) {
      GTEST_SKIP() << "no development server beside this program (scripts/with-devserver)";
    }
    auto s = RemoteDevServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }

  httpx::Request Get(const std::string& path) {
    return {"GET",
            "https://" + server_->Host() + "/oskel/v1/files" + path,
            {{"Authorization", "Bearer " + server_->Token()}},
            nullptr};
  }

  std::unique_ptr<RemoteDevServer> server_;
};

TEST_F(RemoteDevServerTest, EachTestGetsAServerOfItsOwn) {
  auto other = RemoteDevServer::Start();
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_NE((*other)->Host(), server_->Host());
  EXPECT_NE((*other)->Token(), server_->Token());

  auto [ctx, stop] = contextx::New();
  auto resp = server_->NewClient()->Do(ctx, Get("/home"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  // The other server's token is refused here: the servers share nothing.
  auto req = Get("/home");
  // Replacing the headers swaps in only the other server's token; the URL still points at server_.
  req.headers = {{"Authorization", "Bearer " + (*other)->Token()}};
  auto refused = server_->NewClient()->Do(ctx, req);
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(refused->status, 401);
  stop();
}

TEST_F(RemoteDevServerTest, FaultsAndJournalReachTheServer) {
  // FailNext's count defaults to 1, so only the first GET gets 503 and the second gets 200.
  ASSERT_FALSE(server_->FailNext("/home", 503));
  auto [ctx, stop] = contextx::New();
  auto client = server_->NewClient();
  auto first = client->Do(ctx, Get("/home"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->status, 503);
  // Reading each body to the end finishes the request before the next one starts.
  ASSERT_TRUE(first->ReadAll());
  auto second = client->Do(ctx, Get("/home"));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->status, 200);
  ASSERT_TRUE(second->ReadAll());

  auto journal = server_->Journal();
  ASSERT_TRUE(journal) << journal.error().Message();
  // There are two entries, one per GET; the FailNext control request is not among them.
  ASSERT_EQ(journal->size(), 2U);
  EXPECT_EQ((*journal)[0].method, "GET");
  EXPECT_EQ((*journal)[0].path, "/home");
  ASSERT_FALSE(server_->ClearJournal());
  EXPECT_TRUE(server_->Journal().value().empty());
  stop();
}

TEST_F(RemoteDevServerTest, WaitHeldReturnsOnceTheRequestIsHeld) {
  ASSERT_FALSE(server_->Hang());
  auto [ctx, stop] = contextx::New();
  errorx::Result<httpx::Response> result;
  // The request runs on its own thread because Hang holds it; the context is copied into the
  // lambda.
  std::thread caller([&, c = ctx] { result = server_->NewClient()->Do(c, Get("/home")); });
  // Returns once the server holds that one request; Resume then lets it finish with 200, and join
  // waits for it.
  EXPECT_FALSE(server_->WaitHeld(1));
  ASSERT_FALSE(server_->Resume());
  caller.join();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->status, 200);
  stop();
}

}  // namespace
}  // namespace testkit
