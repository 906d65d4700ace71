#include "x/contextx/contextx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace contextx {
namespace {

using namespace std::chrono_literals;

TEST(SyncTest, StoppingRootWaitsForGrandchildTask) {
  auto [root, stopRoot] = New();
  auto [child, stopChild] = root.WithCancel();
  auto [grandchild, stopGrandchild] = child.WithCancel();
  auto release = chanx::Chan<chanx::Unit>::Make(0);
  std::atomic<bool> taskDone{false};
  Go(grandchild, [&, g = grandchild] {
    chanx::Select({chanx::Recv(g.Done())});
    release.Recv();  // keeps running after cancellation until the test lets it go
    taskDone = true;
  });
  std::atomic<bool> stopped{false};
  std::thread stopper([&, stop = stopRoot] {
    stop();
    stopped = true;
  });
  grandchild.Done().Recv();
  EXPECT_TRUE(errorx::Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(stopped);
  release.Send(chanx::Unit{});
  stopper.join();
  EXPECT_TRUE(taskDone);
}

TEST(SyncTest, StoppedChildNoLongerHoldsItsParent) {
  auto [root, stopRoot] = New();
  auto [child, stopChild] = root.WithCancel();
  stopChild();
  EXPECT_TRUE(errorx::Is(child.Err(), ErrCanceled));
  EXPECT_FALSE(root.Err());
  root.WgWait();  // returns at once: the stopped child released its count
  stopRoot();
}

TEST(SyncTest, ChildOfEndedParentIsBornEnded) {
  auto [root, stopRoot] = New();
  stopRoot();
  auto [child, stopChild] = root.WithCancel();
  EXPECT_TRUE(errorx::Is(child.Err(), ErrCanceled));
  stopChild();
  root.WgWait();
}

TEST(SyncTest, TimeoutEndsWithDeadlineExceededOnTheInjectedClock) {
  clockx::ManualClock clock;
  auto [root, stopRoot] = New(clock);
  auto [timed, stopTimed] = root.WithTimeout(30s);
  EXPECT_EQ(timed.Deadline(), clock.Now() + 30s);
  clock.Advance(29s);
  EXPECT_FALSE(timed.Err());
  clock.Advance(1s);
  EXPECT_TRUE(errorx::Is(timed.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(root.Err());
  // A child keeps its parent's earlier deadline.
  auto [outer, stopOuter] = root.WithTimeout(5s);
  auto [inner, stopInner] = outer.WithTimeout(60s);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  stopRoot();
}

TEST(SyncTest, SleepForReturnsEarlyWhenCancelled) {
  clockx::ManualClock clock;
  auto [root, stopRoot] = New(clock);
  std::thread canceller([&, stop = stopRoot] {
    clock.WaitForPending(1);
    stop();
  });
  EXPECT_TRUE(errorx::Is(SleepFor(root, 10s), ErrCanceled));
  canceller.join();
}

TEST(SyncTest, TaskCountBelowZeroStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto underflow = [] {
    auto [root, stop] = New();
    root.WgDone();
  };
  EXPECT_DEATH(underflow(), "task count below zero");
}

}  // namespace
}  // namespace contextx
