/*
 * Tests Parse on whole argument lists: a full sync command and one with only the required options,
 * and each path verb. It also runs a table of usage errors that must exit with 2, name their cause
 * and never repeat the token's value, and checks that help requests exit with 0.
 */
#include "app/cmd/kestrow/args.h"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

// A complete sync command with every required option and a lower-case account id; tests extend it
// through With.
const std::vector<std::string> kSync = {
    "sync",      "--server", "127.0.0.1:8443",
    "--ca-file", "ca.pem",   "--token-file",
    "token",     "--user",   "5b3c0d2e-8f1a-4c6b-9e7d-2a1f0c9b8e47"};

// Takes base by value, so appending never changes the shared kSync list.
std::vector<std::string> With(std::vector<std::string> base, std::vector<std::string> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

TEST(ArgsTest, SyncInTheDocumentedShape) {
  auto cmd = Parse(With(kSync, {"--folder", "/data/drive", "--once"}));
  ASSERT_TRUE(std::holds_alternative<SyncCommand>(cmd));
  const auto& s = std::get<SyncCommand>(cmd);
  EXPECT_EQ(s.server, "127.0.0.1:8443");
  EXPECT_EQ(s.caFile, "ca.pem");
  EXPECT_EQ(s.tokenFile, "token");
  EXPECT_EQ(s.user, "5b3c0d2e-8f1a-4c6b-9e7d-2a1f0c9b8e47");
  EXPECT_EQ(s.folder, "/data/drive");
  EXPECT_TRUE(s.once);
  EXPECT_FALSE(s.debug);

  // The optional parts keep their defaults; the token may come from the environment.
  auto plain = Parse({"sync", "--server", "h", "--user", "5B3C0D2E-8F1A-4C6B-9E7D-2A1F0C9B8E47"});
  // The upper-case account id in this call shows that hex digits of either case are accepted.
  ASSERT_TRUE(std::holds_alternative<SyncCommand>(plain));
  EXPECT_EQ(std::get<SyncCommand>(plain).folder, "");
  EXPECT_EQ(std::get<SyncCommand>(plain).tokenFile, "");
  EXPECT_FALSE(std::get<SyncCommand>(plain).once);
}

TEST(ArgsTest, PathCommands) {
  const std::pair<const char*, PathCommand::Verb> verbs[] = {
      {"status", PathCommand::Verb::Status},
      {"pin", PathCommand::Verb::Pin},
      {"unpin", PathCommand::Verb::Unpin},
      {"hydrate", PathCommand::Verb::Hydrate}};
  for (const auto& [name, verb] : verbs) {
    auto cmd = Parse({name, "/data/drive/home/a.txt"});
    ASSERT_TRUE(std::holds_alternative<PathCommand>(cmd)) << name;
    EXPECT_EQ(std::get<PathCommand>(cmd).verb, verb) << name;
    EXPECT_EQ(std::get<PathCommand>(cmd).path, "/data/drive/home/a.txt") << name;
  }
}

TEST(ArgsTest, UsageErrorsExitWithTwoAndSayWhy) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* said;  // part of the message
  };
  // NoCommand matches only "kestrow" because an empty list fails the one-subcommand rule and gets
  // the program's hint. TwoPaths fails because each verb takes a single PATH, so the extra "b" is
  // named.
  const Case cases[] = {
      {"NoCommand", {}, "kestrow"},
      {"UnknownCommand", {"mirror"}, "mirror"},
      {"MissingServer", {"sync", "--user", "5b3c0d2e-8f1a-4c6b-9e7d-2a1f0c9b8e47"}, "--server"},
      {"AccountIdNotAUuid", {"sync", "--server", "h", "--user", "../etc"}, "UUID"},
      {"MissingUser", {"sync", "--server", "h"}, "--user"},
      {"UnknownOption", With(kSync, {"--fast"}), "--fast"},
      {"PathMissing", {"pin"}, "PATH"},
      {"TwoPaths", {"status", "a", "b"}, "b"},
      {"TokenOnTheCommandLine", With(kSync, {"--token", "s3cret"}), "never given on the command"},
      {"TokenWithEquals", With(kSync, {"--token=s3cret"}), "KESTROW_TOKEN"},
  };
  for (const auto& c : cases) {
    auto cmd = Parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Exit>(cmd)) << c.name;
    const auto& e = std::get<Exit>(cmd);
    EXPECT_EQ(e.code, kExitUsage) << c.name;
    EXPECT_NE(e.text.find(c.said), std::string::npos) << c.name << ": " << e.text;
    // Checked for every case, not only the token ones, so no usage path may repeat the secret.
    EXPECT_EQ(e.text.find("s3cret"), std::string::npos) << c.name << " echoes the token";
  }
}

TEST(ArgsTest, HelpExitsWithZero) {
  auto cmd = Parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<Exit>(cmd));
  EXPECT_EQ(std::get<Exit>(cmd).code, kExitOk);
  EXPECT_NE(std::get<Exit>(cmd).text.find("sync"), std::string::npos);
  // Help asked for inside a subcommand lists that subcommand's options, which is why --token-file
  // appears.
  auto sub = Parse({"sync", "--help"});
  ASSERT_TRUE(std::holds_alternative<Exit>(sub));
  EXPECT_EQ(std::get<Exit>(sub).code, kExitOk);
  EXPECT_NE(std::get<Exit>(sub).text.find("--token-file"), std::string::npos);
}

}  // namespace
}  // namespace kestrow
