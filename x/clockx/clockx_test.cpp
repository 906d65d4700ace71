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
  EXPECT_EQ(t.C().TryRecv(), start + 10s);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(ManualClockTest, StopAndResetControlFiring) {
  ManualClock clock;
  Timer t = clock.NewTimer(5s);
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  clock.Advance(10s);
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  EXPECT_FALSE(t.Reset(2s));
  clock.Advance(2s);
  EXPECT_TRUE(t.C().TryRecv().has_value());
}

TEST(ManualClockTest, CallbacksRunInDueOrderAtTheirDueTime) {
  ManualClock clock;
  const Time start = clock.Now();
  std::vector<std::pair<int, Time>> runs;
  clock.AfterFunc(3s, [&] { runs.emplace_back(3, clock.Now()); });
  clock.AfterFunc(1s, [&] { runs.emplace_back(1, clock.Now()); });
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
  clock.WaitForPending(1);
  clock.Advance(30s);
  waiter.join();
  EXPECT_TRUE(got.has_value());
}

TEST(RealClockTest, TimerFiresAfterShortDelay) {
  Timer t = Real().NewTimer(5ms);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.C().Recv().has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 5ms);
}

}  // namespace
}  // namespace clockx
