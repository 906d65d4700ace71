/*
 * Exercises Sync only through its public interface. Each test builds a root with New, on the real
 * clock or on a ManualClock that moves only when the test advances it. It derives children with
 * WithCancel or WithTimeout and counts tasks with Go. It then checks three things: a stop waits
 * for every counted task below it, a stopped or dropped child releases its parent, and deadlines
 * and waits follow the clock's monotonic reading. ReturnsWithin turns a stop that might hang into
 * a failed expectation, and RefuseThread, installed through detail::SetThreadStarter, plays a
 * system that cannot start a thread.
 */
#include "x/contextx/contextx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "x/contextx/thread_start.h"

namespace contextx {
namespace {

using namespace std::chrono_literals;

TEST(SyncTest, StoppingRootWaitsForGrandchildTask) {
  auto [root, stopRoot] = New();
  auto [child, stopChild] = root.WithCancel();
  auto [grandchild, stopGrandchild] = child.WithCancel();
  auto release = chanx::Chan<chanx::Unit>::Make(0);
  std::atomic<bool> taskDone{false};
  // The task holds its own copy of the grandchild handle and parks on the unbuffered release
  // channel after cancellation, so its Go count keeps stopRoot blocked until the test sends on
  // release.
  ASSERT_FALSE(Go(grandchild, [&, g = grandchild] {
    chanx::Select({chanx::Recv(g.Done())});
    release.Recv();  // keeps running after cancellation until the test lets it go
    taskDone = true;
  }));
  std::atomic<bool> stopped{false};
  // stopRoot blocks until every count below the root is 0, so it runs on its own thread; stopped
  // records whether it has returned.
  std::thread stopper([&, stop = stopRoot] {
    stop();
    stopped = true;
  });
  // Done closing proves the root's cancel reached the grandchild while the task is still parked,
  // so stopped must still be false here.
  grandchild.Done().Recv();
  EXPECT_TRUE(errorx::Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(stopped);
  // An unbuffered send completes only when the task receives it, which lets the task finish and
  // the stopper's wait end.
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
  // The root has already ended, so the child starts out cancelled; stopChild still ends the
  // child's own count so that WgWait returns.
  auto [child, stopChild] = root.WithCancel();
  EXPECT_TRUE(errorx::Is(child.Err(), ErrCanceled));
  stopChild();
  root.WgWait();
}

TEST(SyncTest, TimeoutEndsWithDeadlineExceededOnTheInjectedClock) {
  clockx::ManualClock clock;
  auto [root, stopRoot] = New(clock);
  auto [timed, stopTimed] = root.WithTimeout(30s);
  // Deadline is MonoNow at creation plus 30s; after 29s the context is live, and the last 1s
  // reaches the deadline exactly, which already counts as exceeded.
  EXPECT_EQ(timed.Deadline(), clock.MonoNow() + 30s);
  clock.Advance(29s);
  EXPECT_FALSE(timed.Err());
  clock.Advance(1s);
  EXPECT_TRUE(errorx::Is(timed.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(root.Err());
  // A child keeps its parent's earlier deadline.
  auto [outer, stopOuter] = root.WithTimeout(5s);
  // inner asks for 60s, but outer's 5s comes earlier, so inner reports outer's deadline.
  auto [inner, stopInner] = outer.WithTimeout(60s);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  stopRoot();
}

TEST(SyncTest, SleepForReturnsEarlyWhenCancelled) {
  clockx::ManualClock clock;
  auto [root, stopRoot] = New(clock);
  std::thread canceller([&, stop = stopRoot] {
    // The stop is made only once the clock reports a pending wait, so SleepFor sees the cancel
    // while it waits rather than before it starts.
    clock.WaitForPending(1);
    stop();
  });
  // The manual clock never moves, so the 10s can never pass and only the cancel can end the sleep.
  EXPECT_TRUE(errorx::Is(SleepFor(root, 10s), ErrCanceled));
  canceller.join();
}

// Runs fn on its own thread and reports whether it returned within `bound`; a call that hangs
// is left behind so that the test fails instead of hanging.
bool ReturnsWithin(std::function<void()> fn, clockx::Duration bound) {
  // Capacity 1 with TrySend lets the detached thread finish even when nobody is left to receive
  // after the guard fired.
  auto returned = chanx::Chan<chanx::Unit>::Make(1);
  std::thread([fn = std::move(fn), returned] {
    fn();
    returned.TrySend(chanx::Unit{});
  }).detach();
  // The guard runs on the real clock, because the tests' manual clocks would never fire it; Select
  // returns 0 only when fn returned first.
  clockx::Timer guard = clockx::Real().NewTimer(bound);
  return chanx::Select({chanx::Recv(returned), chanx::Recv(guard.C())}) == 0;
}

TEST(SyncTest, DroppedChildDoesNotHoldItsParentsStop) {
  struct Case {
    const char* name;
    bool withDeadline;
  };
  const Case cases[] = {
      {"LiveChild", false},
      {"ChildWithPendingDeadline", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clockx::ManualClock clock;
    auto [root, stopRoot] = New(clock);
    auto [parent, stopParent] = root.WithCancel();
    {
      // Both pairs go out of scope at the closing brace without any stop call; in the second case
      // the child's one-hour timer is armed on the manual clock.
      auto [child, stopChild] = c.withDeadline ? parent.WithTimeout(1h) : parent.WithCancel();
      auto [grandchild, stopGrandchild] = child.WithCancel();
    }
    EXPECT_TRUE(ReturnsWithin([stop = stopParent] { stop(); }, 10s));
    EXPECT_TRUE(ReturnsWithin([stop = stopRoot] { stop(); }, 10s));
    EXPECT_EQ(clock.Pending(), 0u) << "the dropped child's deadline timer is still armed";
  }
}

TEST(SyncTest, StopOfADroppedChildCalledLaterIsHarmless) {
  auto [root, stopRoot] = New();
  StopFunc stopChild;
  {
    auto [child, stop] = root.WithCancel();
    stopChild = stop;
  }
  // The stop function outlives every handle to its child. Calling it twice, and again after the
  // root has stopped, must neither end the root nor hang.
  stopChild();
  stopChild();
  EXPECT_FALSE(root.Err());
  EXPECT_TRUE(ReturnsWithin([stop = stopRoot] { stop(); }, 10s));
  stopChild();
}

TEST(SyncTest, DroppedChildStillWaitsForItsRunningTask) {
  auto [root, stopRoot] = New();
  auto release = chanx::Chan<chanx::Unit>::Make(0);
  std::atomic<bool> taskDone{false};
  {
    auto [child, stopChild] = root.WithCancel();
    // The task captures a copy of child, so the child stays counted on the root after the block's
    // handles are gone.
    ASSERT_FALSE(Go(child, [&, child] {
      release.Recv();
      taskDone = true;
    }));
  }
  std::atomic<bool> stopped{false};
  std::thread stopper([&, stop = stopRoot] {
    stop();
    stopped = true;
  });
  // The root's Done closes as soon as the stop begins, but the stop itself must still be waiting
  // for the dropped child's task.
  root.Done().Recv();
  EXPECT_FALSE(stopped) << "the stop returned while a task of the dropped child still ran";
  release.Send(chanx::Unit{});
  stopper.join();
  EXPECT_TRUE(taskDone);
}

// A starter that fails as std::thread does when the system has no thread left.
void RefuseThread(std::function<void()>) {
  // std::errc::resource_unavailable_try_again is the error std::thread reports when the system
  // cannot make another thread.
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                          "thread");
}

TEST(SyncTest, GoReportsAThreadThatCannotStartAndLeavesNoCount) {
  auto [root, stopRoot] = New();
  auto [child, stopChild] = root.WithCancel();
  bool ran = false;
  const detail::ThreadStarter previous = detail::SetThreadStarter(&RefuseThread);
  const errorx::Error err = Go(child, [&] { ran = true; });
  // The previous starter is restored before any assertion, so a failing check cannot leave later
  // tests with a refusing starter.
  detail::SetThreadStarter(previous);
  ASSERT_TRUE(err);
  // rfind(prefix, 0) == 0 holds exactly when the message begins with prefix.
  EXPECT_EQ(err.Message().rfind("error starting a thread: ", 0), 0u) << err.Message();
  EXPECT_FALSE(ran);
  // Both stops return in time only if the refused Go gave its count back.
  EXPECT_TRUE(ReturnsWithin([stop = stopChild] { stop(); }, 10s));
  EXPECT_TRUE(ReturnsWithin([stop = stopRoot] { stop(); }, 10s));
}

TEST(SyncTest, WaitUntilEndsAtTheMonotonicTimeOrAtCancellation) {
  clockx::ManualClock clock;
  auto [root, stopRoot] = New(clock);
  // A time already past returns at once.
  EXPECT_FALSE(WaitUntil(root, clock.MonoNow() - 1s));

  const clockx::MonoTime when = clock.MonoNow() + 10s;
  std::thread advancer([&] {
    clock.WaitForPending(1);
    // Stepping the wall clock back an hour must not delay the wait; only the monotonic Advance of
    // 10s ends it.
    clock.StepWall(-1h);  // the wall clock is not what the wait is measured on
    clock.Advance(10s);
  });
  EXPECT_FALSE(WaitUntil(root, when));
  advancer.join();
  // The advancer moved the monotonic reading by exactly 10s, so the wait ended at `when`.
  EXPECT_EQ(clock.MonoNow(), when);

  std::thread canceller([&, stop = stopRoot] {
    clock.WaitForPending(1);
    stop();
  });
  // One hour never passes on the manual clock, so only the cancel can end this wait, with
  // ErrCanceled.
  EXPECT_TRUE(errorx::Is(WaitUntil(root, clock.MonoNow() + 1h), ErrCanceled));
  canceller.join();
}

// The guard stops its context on a normal exit and when a fault leaves the scope: the task
// counted on the stopped context is waited for either way.
TEST(SyncTest, StopOnExitStopsOnEveryWayOut) {
  // The same scope is left once normally and once by an exception; either way the child must end
  // cancelled while the root stays live.
  for (bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "fault" : "normal exit");
    auto [root, stopRoot] = New();
    auto [child, stopChild] = root.WithCancel();
    try {
      StopOnExit guard(stopChild);
      if (fault) throw std::runtime_error("boom");
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(FaultText(std::current_exception()), "boom");
    }
    EXPECT_TRUE(errorx::Is(child.Err(), ErrCanceled));
    EXPECT_FALSE(root.Err());
    stopRoot();
  }
  // A thrown value that is not a std::exception has no what(), so FaultText falls back to its
  // fixed text.
  EXPECT_EQ(FaultText(std::make_exception_ptr(42)), "unknown fault");
}

TEST(SyncTest, TaskCountBelowZeroStopsTheProgram) {
  // The threadsafe style runs the death test in a fresh run of the test binary instead of a fork
  // of a process that may hold detached threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto underflow = [] {
    auto [root, stop] = New();
    // A new root's count is 0, so one WgDone drives it to -1, which must end the process with the
    // matched message.
    root.WgDone();
  };
  EXPECT_DEATH(underflow(), "task count below zero");
}

}  // namespace
}  // namespace contextx
