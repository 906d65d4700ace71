#include "tools/testkit/child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace testkit {
namespace {

// Runs only as the child of the tests below: echoes its variable, then either ends with the
// code it was given or waits, reporting nothing more, until it is killed.
TEST(ChildTestChild, EchoesThenExitsOrHangs) {
  if (!IsChildTest()) GTEST_SKIP() << "runs as a child of ChildTestTest";
  const auto word = GetEnv("CHILD_TEST_WORD");
  ASSERT_TRUE(word.has_value());
  ASSERT_FALSE(Report(*word + "\n"));
  if (const auto code = GetEnv("CHILD_TEST_EXIT")) std::_Exit(std::atoi(code->c_str()));
  // Nothing wakes it: the parent ends it with Kill().
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::string ReadAll(ChildTest& child) {
  std::string got;
  char buf[64];
  for (;;) {
    auto n = child.Read(buf);
    if (!n || *n == 0) return got;
    got.append(buf, *n);
  }
}

TEST(ChildTestTest, ChildGetsItsEnvironmentAndItsExitCodeComesBack) {
  auto child = ChildTest::Start("ChildTestChild.EchoesThenExitsOrHangs",
                                {{"CHILD_TEST_WORD", "grüße"}, {"CHILD_TEST_EXIT", "7"}});
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_EQ(ReadAll(**child), "grüße\n");
  const auto exit = (*child)->Wait();
  EXPECT_FALSE(exit.killed);
  EXPECT_EQ(exit.code, 7);
}

TEST(ChildTestTest, KilledChildIsReportedAsKilled) {
  auto child =
      ChildTest::Start("ChildTestChild.EchoesThenExitsOrHangs", {{"CHILD_TEST_WORD", "ready"}});
  ASSERT_TRUE(child) << child.error().Message();
  char buf[6];
  std::string got;
  while (got.size() < 6) {
    auto n = (*child)->Read(std::span(buf).first(6 - got.size()));
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "ready\n");
  (*child)->Kill();
  EXPECT_TRUE((*child)->Wait().killed);
  // The pipe's end: the killed child holds no writer any more.
  EXPECT_EQ(ReadAll(**child), "");
}

TEST(ChildTestTest, ReportOutsideAChildFails) {
  if (IsChildTest()) GTEST_SKIP() << "only meaningful in the parent";
  EXPECT_TRUE(Report("x"));
}

}  // namespace
}  // namespace testkit
