/*
 * Exercises Process with /bin/sh and /bin/sleep: capturing output, the environment and the exit
 * code, waiting for text, signals, Wait's kill on timeout, and a start that fails.
 */
#include "tools/synctest/process.h"

#include <gtest/gtest.h>

#include <csignal>

namespace synctest {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, CapturesOutputExitCodeAndEnvironment) {
  auto p = Process::Start("/bin/sh", {"-c", "echo \"out $GREETING\"; echo err >&2; exit 3"},
                          {{"GREETING", "hello"}});
  ASSERT_TRUE(p) << p.error().Message();
  // The 10 s limit is only an upper bound; "exit 3" comes back as the code.
  EXPECT_EQ((*p)->Wait(10s), 3);
  EXPECT_FALSE((*p)->KilledByWait());
  EXPECT_NE((*p)->Output().find("out hello\n"), std::string::npos);
  EXPECT_NE((*p)->Output().find("err\n"), std::string::npos);
  EXPECT_GT((*p)->PeakRssKiB(), 0);
}

TEST(ProcessTest, WaitsForOutputAndStopsOnSignals) {
  auto p = Process::Start("/bin/sh", {"-c", "echo ready; exec sleep 30"});
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE((*p)->WaitForOutput("ready", 10s));
  // Text before the offset does not count.
  EXPECT_FALSE((*p)->WaitForOutput("ready", 10ms, 3));
  (*p)->Signal(SIGTERM);
  // SIGTERM is 15 on Linux, so the result is 143. After that the output is closed, so the next
  // WaitForOutput returns false at once rather than after 10 s.
  EXPECT_EQ((*p)->Wait(10s), 128 + SIGTERM);
  EXPECT_FALSE((*p)->WaitForOutput("never", 10s)) << "the output closed";
}

TEST(ProcessTest, WaitKillsAProgramThatOverstaysItsLimit) {
  auto p = Process::Start("/bin/sleep", {"30"});
  ASSERT_TRUE(p) << p.error().Message();
  // sleep 30 outlives 50 ms, so Wait sends SIGKILL (9) and returns 137.
  EXPECT_EQ((*p)->Wait(50ms), 128 + SIGKILL);
  EXPECT_TRUE((*p)->KilledByWait());
}

TEST(ProcessTest, MissingProgramIsAnError) {
  EXPECT_FALSE(Process::Start("/nonexistent/program", {}));
}

}  // namespace
}  // namespace synctest
