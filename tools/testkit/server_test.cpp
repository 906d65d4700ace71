/*
 * Tests DevServer. A client built from ApiOptions reaches the server, fails while it is stopped,
 * and with the same certificate and token finds its stored folder after Restart. Given data
 * folders and tokens are used unchanged, and a wrong token is refused.
 */
#include "tools/testkit/server.h"

#include <gtest/gtest.h>

#include "app/internal/api/api.h"

namespace testkit {
namespace {

TEST(DevServerTest, ReachableWithItsCaAndTokenAndKeepsEverythingOverARestart) {
  auto s = DevServer::Start();
  ASSERT_TRUE(s) << s.error().Message();
  DevServer& server = **s;
  RootContext root;
  auto client = api::New(server.ApiOptions());
  ASSERT_TRUE(client->CreateDirectory(root.Ctx(), "/home/kept"));
  EXPECT_TRUE(std::filesystem::exists(server.DataDir()));

  const std::string host = server.Host();
  const std::string token = server.Token();
  server.Stop();
  // A stopped server answers nothing, so the call fails.
  EXPECT_FALSE(client->GetMetadata(root.Ctx(), "/home/kept"));

  ASSERT_FALSE(server.Restart());
  EXPECT_EQ(server.Host(), host);
  EXPECT_EQ(server.Token(), token);
  // The same client, with the same trust anchor and token, finds what was stored before.
  auto meta = client->GetMetadata(root.Ctx(), "/home/kept");
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_NE(meta->AsFolder(), nullptr);
}

TEST(DevServerTest, GivenDataFolderAndTokensAreUsed) {
  TempDir dir("kitdata");
  auto s = DevServer::Start({.dataDir = dir / "server", .token = "t1", .controlToken = "c1"});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->DataDir(), dir / "server");
  EXPECT_EQ((*s)->Token(), "t1");
  EXPECT_EQ((*s)->ControlToken(), "c1");
  EXPECT_EQ((*s)->Server().Token(), "t1");
  RootContext root;
  auto wrongToken =
      api::New({.host = (*s)->Host(),
                .getAccessToken = [](const contextx::Sync&, bool) -> errorx::Result<std::string> {
                  return std::string("t2");
                },
                .client = (*s)->NewClient()});
  // The server was given "t1", so a client sending "t2" is refused.
  EXPECT_FALSE(wrongToken->GetMetadata(root.Ctx(), "/"));
  EXPECT_TRUE(api::New((*s)->ApiOptions())->GetMetadata(root.Ctx(), "/"));
}

}  // namespace
}  // namespace testkit
