/*
 * Checks that a state survives a write and read through its file and that malformed text is
 * refused. Also checks that DescribeSyncOf picks the file by its root and reports a dead process
 * as not running. HomeTest gives each test a fresh HOME holding an empty Vantoro-Drive folder,
 * where the state files are written, and restores the old HOME afterwards.
 */
#include "app/cmd/kestrow/sync_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tools/testkit/testkit.h"

namespace kestrow {
namespace {

// HOME points at a temporary folder for the test's life.
class HomeTest : public ::testing::Test {
 protected:
  HomeTest() {
    const char* old = std::getenv("HOME");
    if (old) oldHome_ = old;
    ::setenv("HOME", home_.Path().c_str(), 1);
    std::filesystem::create_directories(home_ / "Vantoro-Drive");
  }
  ~HomeTest() override { ::setenv("HOME", oldHome_.c_str(), 1); }
  std::string StateFile(const std::string& user) {
    return StateFileOf((home_ / "Vantoro-Drive" / user).string());
  }

  testkit::TempDir home_{"home"};
  std::string oldHome_;
};

// Uses the test's own pid so ProcessAlive sees a live process, and turns files on demand off with
// a reason so the reason branch of the status text is exercised.
SyncState Running(const std::string& root) {
  return {.pid = ::getpid(),
          .user = "acct-1",
          .root = root,
          .running = true,
          .phase = "watching",
          .online = true,
          .onDemand = false,
          .onDemandReason = "no permission",
          .waiting = 3,
          .lastError = "Error checking changes",
          .updatedAt = "2026-01-01T00:00:00Z"};
}

TEST_F(HomeTest, StateRoundTripsThroughItsFile) {
  const SyncState s = Running("/data/drive");
  ASSERT_FALSE(WriteSyncState(StateFile("acct-1"), s));
  auto back = ReadSyncState(StateFile("acct-1"));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);
  EXPECT_FALSE(std::filesystem::exists(StateFile("acct-1") + ".tmp"));
  EXPECT_FALSE(DecodeSyncState("{not json"));
  EXPECT_FALSE(DecodeSyncState("[1]"));
  EXPECT_FALSE(DecodeSyncState(R"({"pid":"twelve"})"));
}

TEST_F(HomeTest, RootStatusOfARunningSync) {
  // The other root's file is written too, so the lookup must skip it by root; "/data" finds
  // nothing because roots are compared whole, not by prefix.
  ASSERT_FALSE(WriteSyncState(StateFile("other"), Running("/elsewhere")));
  ASSERT_FALSE(WriteSyncState(StateFile("acct-1"), Running("/data/drive")));
  auto text = DescribeSyncOf("/data/drive");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("sync root of: acct-1"), std::string::npos) << *text;
  EXPECT_NE(text->find("server:      online"), std::string::npos) << *text;
  EXPECT_NE(text->find("files on demand: not active (no permission)"), std::string::npos);
  EXPECT_NE(text->find("items waiting: 3"), std::string::npos);
  EXPECT_NE(text->find("last error:  Error checking changes"), std::string::npos);
  EXPECT_FALSE(DescribeSyncOf("/data"));
}

TEST_F(HomeTest, AKilledClientShowsAsNotRunning) {
  SyncState s = Running("/data/drive");
  // A pid that no process has: the highest possible one is never handed out here.
  s.pid = 4194304 + 1;
  ASSERT_FALSE(WriteSyncState(StateFile("acct-1"), s));
  auto text = DescribeSyncOf("/data/drive");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("synchronisation: not running"), std::string::npos) << *text;
  // "items waiting" is printed only in the live branch, so its absence shows the stale "running"
  // flag was not believed.
  EXPECT_EQ(text->find("items waiting"), std::string::npos);
}

}  // namespace
}  // namespace kestrow
