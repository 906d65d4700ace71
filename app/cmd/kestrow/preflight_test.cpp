/*
 * Checks the preflight messages against a development server started by the test: the right host,
 * CA and token pass, and each single mistake gives one line without a newline that holds the
 * expected phrase. The folder check runs on a fresh nested path, on a regular file and on a path
 * below that file.
 */
#include "app/cmd/kestrow/preflight.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tools/testkit/server.h"
#include "tools/testkit/testkit.h"

namespace kestrow {
namespace {

namespace fs = std::filesystem;

TEST(PreflightTest, ServerChecksGiveOneLineForEachMistake) {
  auto server = testkit::DevServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  testkit::DevServer& s = **server;
  testkit::RootContext root;
  EXPECT_FALSE(CheckServer(root.Ctx(), s.Host(), s.CaFile(), s.Token()));

  struct Case {
    const char* name;
    std::string host, ca, token;
    const char* said;
  };
  const Case cases[] = {
      {"WrongToken", s.Host(), s.CaFile(), "wrong", "refused the access token (HTTP 401)"},
      {"UntrustedCertificate", s.Host(), "", s.Token(), "cannot reach the server"},
      {"UnreadableCa", s.Host(), "/nonexistent/ca.pem", s.Token(), "cannot read the CA file"},
  };
  for (const auto& c : cases) {
    auto err = CheckServer(root.Ctx(), c.host, c.ca, c.token);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Message().find(c.said), std::string::npos) << c.name << ": " << err.Message();
    EXPECT_EQ(err.Message().find('\n'), std::string::npos) << c.name << ": one line";
  }
  const std::string host = s.Host();
  // The host is saved before the server stops, and the same CA and token are reused so that only
  // reachability differs.
  s.Stop();
  auto down = CheckServer(root.Ctx(), host, s.CaFile(), s.Token());
  ASSERT_TRUE(down);
  EXPECT_NE(down.Message().find("cannot reach the server " + host), std::string::npos)
      << down.Message();
}

TEST(PreflightTest, FolderCheckCreatesTheFolderAndLeavesNoProbe) {
  testkit::TempDir dir("preflight");
  const std::string folder = dir.Join("a/b/drive");
  EXPECT_FALSE(CheckFolder(folder));
  EXPECT_TRUE(fs::is_directory(folder));
  // An empty folder shows the probe was removed.
  EXPECT_TRUE(fs::is_empty(folder));

  std::ofstream(dir / "file") << "x";
  auto err = CheckFolder(dir.Join("file"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("the folder " + dir.Join("file") + " cannot hold placeholders"),
            std::string::npos)
      << err.Message();
  // No folder can be made below a regular file, so the check fails.
  EXPECT_TRUE(CheckFolder(dir.Join("file/below")));
}

}  // namespace
}  // namespace kestrow
