/*
 * Drives a ManualClock by hand to check when timers fire, what Stop and Reset return, the order of
 * callbacks, ticks dropped on a full channel, ticker period changes, wall-clock steps that leave
 * due times alone, and cancelling on destruction. Two tests use Real() with short delays, and
 * WaitForPending syncs the test with a timer armed in another thread.
 */
#include "x/clockx/clockx.h"

#include <gtest/gtest.h>

#include <thread>

namespace clockx {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, TimerFiresOnlyWhenTimeReachesIt) {
  ManualClock clock;
  const Time start = clock.Now();
  Timer t = clock.NewTimer(10s);
  clock.Advance(9s);
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock.Advance(1s);
  // The value sent is Now() at firing, and Advance sets the readings to the due time, so it is
  // exactly start plus 10 s.
  EXPECT_EQ(t.C().TryRecv(), start + 10s);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(ManualClockTest, StopAndResetControlFiring) {
  ManualClock clock;
  Timer t = clock.NewTimer(5s);
  EXPECT_TRUE(t.Stop());
  // The first Stop set id_ to 0, so this one returns false without calling Cancel.
  EXPECT_FALSE(t.Stop());
  clock.Advance(10s);
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  // The stopped timer was not pending, so Reset returns false, yet it still schedules fire_ again,
  // as the next 2 s Advance shows.
  EXPECT_FALSE(t.Reset(2s));
  clock.Advance(2s);
  EXPECT_TRUE(t.C().TryRecv().has_value());
}

TEST(ManualClockTest, CallbacksRunInDueOrderAtTheirDueTime) {
  ManualClock clock;
  const Time start = clock.Now();
  std::vector<std::pair<int, Time>> runs;
  const Timer three = clock.AfterFunc(3s, [&] { runs.emplace_back(3, clock.Now()); });
  // Registered after the 3 s callback but due sooner, so it runs first, reading Now() at its own
  // due time.
  const Timer one = clock.AfterFunc(1s, [&] { runs.emplace_back(1, clock.Now()); });
  clock.Advance(5s);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], std::make_pair(1, start + 1s));
  EXPECT_EQ(runs[1], std::make_pair(3, start + 3s));
  EXPECT_EQ(clock.Now(), start + 5s);
}

TEST(ManualClockTest, TickerTicksEachPeriodAndDropsWhenFull) {
  ManualClock clock;
  Ticker ticker = clock.NewTicker(1s);
  clock.Advance(1s);
  EXPECT_TRUE(ticker.C().TryRecv().has_value());
  clock.Advance(3s);  // three ticks, one slot: two are dropped
  EXPECT_TRUE(ticker.C().TryRecv().has_value());
  EXPECT_EQ(ticker.C().TryRecv(), std::nullopt);
  ticker.Stop();
  clock.Advance(5s);
  EXPECT_EQ(ticker.C().TryRecv(), std::nullopt);
}

TEST(ManualClockTest, WaitForPendingSeesAnotherThreadArmATimer) {
  ManualClock clock;
  std::optional<Time> got;
  std::thread waiter([&] {
    Timer t = clock.NewTimer(30s);
    got = t.C().Recv();
  });
  // Waits until the waiter thread has registered its timer, so the Advance below cannot run before
  // the timer exists and skip past it.
  clock.WaitForPending(1);
  clock.Advance(30s);
  waiter.join();
  EXPECT_TRUE(got.has_value());
}

TEST(ManualClockTest, SettingTheWallClockBackMovesNoDueTime) {
  ManualClock clock;
  const Time wallStart = clock.Now();
  const MonoTime monoStart = clock.MonoNow();
  Timer timer = clock.NewTimer(1s);
  const Timer at = clock.NewTimerAt(monoStart + 2s);
  clock.StepWall(-5s);
  EXPECT_EQ(clock.Now(), wallStart - 5s);
  EXPECT_EQ(clock.MonoNow(), monoStart);
  EXPECT_EQ(clock.Pending(), 2u) << "stepping the wall clock fired or dropped a timer";
  clock.Advance(1s);
  // Fires 1 s after it was set, stamped with the wall time of that moment.
  EXPECT_EQ(timer.C().TryRecv(), wallStart - 4s);
  EXPECT_EQ(at.C().TryRecv(), std::nullopt);
  clock.Advance(1s);
  EXPECT_TRUE(at.C().TryRecv().has_value());
  clock.StepWall(10s);  // forward too: nothing falls due early
  Timer later = clock.NewTimer(1s);
  // A wall jump of one hour leaves later's monotonic due time 1 s ahead, so nothing arrives.
  clock.StepWall(1h);
  EXPECT_EQ(later.C().TryRecv(), std::nullopt);
}

TEST(ManualClockTest, DestroyingOrReplacingATimerCancelsIt) {
  ManualClock clock;
  int fired = 0;
  {
    const Timer dropped = clock.AfterFunc(1s, [&] { ++fired; });
  }
  Timer replaced = clock.AfterFunc(1s, [&] { ++fired; });
  replaced = clock.AfterFunc(2s, [&] { fired += 10; });
  // The move constructor sets replaced's clock to null, so its destructor cancels nothing, while
  // moved keeps the live id.
  Timer moved = std::move(replaced);
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Advance(5s);
  // Only the +10 callback ran; either 1 s callback running as well would have made the count 11 or
  // 12.
  EXPECT_EQ(fired, 10) << "only the last timer, moved but alive, may fire";
}

TEST(ManualClockTest, TickerPeriodCanBeChanged) {
  ManualClock clock;
  Ticker ticker = clock.NewTicker(1ms);
  clock.Advance(1ms);
  ASSERT_TRUE(ticker.C().TryRecv().has_value());
  clock.Advance(1ms);  // this tick is still waiting when the period changes
  // Reset bumps the generation and drains the waiting old tick from the channel before it arms the
  // next tick 10 s from now.
  ticker.Reset(10s);
  EXPECT_EQ(ticker.C().TryRecv(), std::nullopt) << "a tick of the old period survived";
  clock.Advance(10s - 1ms);
  EXPECT_EQ(ticker.C().TryRecv(), std::nullopt);
  clock.Advance(1ms);
  EXPECT_TRUE(ticker.C().TryRecv().has_value());
  clock.Advance(10s);
  EXPECT_TRUE(ticker.C().TryRecv().has_value());
  EXPECT_EQ(clock.Pending(), 1u);
  ticker.Stop();
  ticker.Reset(1s);  // a stopped ticker starts again
  clock.Advance(1s);
  EXPECT_TRUE(ticker.C().TryRecv().has_value());
}

TEST(RealClockTest, TimerFiresAfterShortDelay) {
  const auto before = Real().MonoNow();
  const Timer t = Real().NewTimer(5ms);
  EXPECT_TRUE(t.C().Recv().has_value());
  EXPECT_GE(Real().Since(before), 5ms);
}

// The clock's thread sleeps until its earliest entry: an entry added later that falls due
// sooner must wake it, one that falls due later need not; each fires at its own time.
TEST(RealClockTest, ATimerAddedWhileAnotherWaitsFiresAtItsOwnTime) {
  const auto before = Real().MonoNow();
  const Timer pending = Real().NewTimer(60s);
  const Timer sooner = Real().NewTimer(5ms);
  ASSERT_TRUE(sooner.C().Recv().has_value());
  // The 5 ms timer became the earliest entry, so ScheduleAt woke the clock thread instead of
  // leaving it asleep until 60 s.
  EXPECT_LT(Real().Since(before), 30s) << "held back until the pending timer";
  EXPECT_FALSE(pending.C().TryRecv().has_value());

  const auto start = Real().MonoNow();
  const Timer first = Real().NewTimer(5ms);
  const Timer later = Real().NewTimer(20ms);
  ASSERT_TRUE(first.C().Recv().has_value());
  // If later has already fired, at least 20 ms must have passed since start.
  EXPECT_FALSE(later.C().TryRecv().has_value() && Real().Since(start) < 20ms);
  ASSERT_TRUE(later.C().Recv().has_value());
  EXPECT_GE(Real().Since(start), 20ms);
}

}  // namespace
}  // namespace clockx
