#include "x/queuex/queuex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "x/contextx/thread_start.h"

namespace queuex {
namespace {

using namespace std::chrono_literals;
using Item = ItemPtr<std::string, std::string>;

// A string item whose value differs from its key, to tell versions of one key apart.
class Versioned final : public QueueItem<std::string, std::string> {
 public:
  Versioned(std::string k, std::string v) : k_(std::move(k)), v_(std::move(v)) {}
  const std::string& Key() const override { return k_; }
  const std::string& Value() const override { return v_; }

 private:
  std::string k_, v_;
};

Item V(std::string k, std::string v) {
  return std::make_shared<const Versioned>(k, v);
}

class QueueTest : public ::testing::Test {
 protected:
  QueueTest() { std::tie(ctx, stop) = contextx::New(clock); }
  ~QueueTest() override { stop(); }

  std::shared_ptr<Queue<std::string, std::string>> Make(clockx::Duration delay, bool keep) {
    return NewQueue<std::string, std::string>(ctx, {.Delay = delay, .KeepPreviousDelay = keep});
  }

  void Add(Queue<std::string, std::string>& q, Item item) { ASSERT_TRUE(q.Add(ctx, item)); }

  // Moves the clock to `at` (measured from the start), letting the feeding task see the change.
  void AdvanceTo(clockx::Duration at) { clock.Advance(start + at - clock.MonoNow()); }

  static std::string KeyValue(const Item& item) { return item->Key() + "=" + item->Value(); }

  clockx::ManualClock clock;
  const clockx::MonoTime start = clock.MonoNow();
  contextx::Sync ctx;
  contextx::StopFunc stop;
};

struct ReplaceCase {
  const char* name;
  bool keepPreviousDelay;
  // When each item is due, in delivery order, as "key=value@milliseconds".
  std::vector<std::pair<std::string, int>> deliveries;
};

class ReplaceTest : public QueueTest, public ::testing::WithParamInterface<ReplaceCase> {};

// A at 0 ms, B at 250 ms, A again at 500 ms, with a 2 s delay.
TEST_P(ReplaceTest, SecondAddOfAKeyReplacesTheFirst) {
  auto q = Make(2s, GetParam().keepPreviousDelay);
  Add(*q, V("A", "1"));
  AdvanceTo(250ms);
  Add(*q, V("B", "1"));
  AdvanceTo(500ms);
  Add(*q, V("A", "2"));
  EXPECT_EQ(q->Len(), 2u);
  for (const auto& [expected, dueMs] : GetParam().deliveries) {
    AdvanceTo(std::chrono::milliseconds(dueMs - 1));
    EXPECT_EQ(q->Out().TryRecv(), std::nullopt) << "early: " << expected;
    AdvanceTo(std::chrono::milliseconds(dueMs));
    auto got = q->Out().Recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(KeyValue(*got), expected);
  }
  AdvanceTo(10s);
  EXPECT_EQ(q->Out().TryRecv(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReplaceTest,
    ::testing::Values(
        ReplaceCase{"RestartDelayMovesKeyBehindLaterKeys", false, {{"B=1", 2250}, {"A=2", 2500}}},
        ReplaceCase{"KeepPreviousDelayKeepsPlaceAndDueTime", true, {{"A=2", 2000}, {"B=1", 2250}}}),
    [](const auto& row) { return std::string(row.param.name); });

// Waits until the feeding task has moved an item into the out slot. The slot has no hook for
// tests, so this looks repeatedly; it never waits on the clock.
void WaitForOutSlot(const Queue<std::string, std::string>& q) {
  while (q.Out().Len() == 0) std::this_thread::yield();
}

TEST_F(QueueTest, ItemWaitingInOutSlotIsReplacedAndNewOneWaitsAFullDelay) {
  for (bool keep : {false, true}) {
    auto q = Make(1s, keep);
    const clockx::Duration base = clock.MonoNow() - start;
    Add(*q, V("A", "1"));
    AdvanceTo(base + 1s);
    WaitForOutSlot(*q);
    Add(*q, V("A", "2"));
    EXPECT_EQ(q->Out().TryRecv(), std::nullopt) << "keep=" << keep;
    AdvanceTo(base + 2s - 1ms);
    EXPECT_EQ(q->Out().TryRecv(), std::nullopt) << "keep=" << keep;
    AdvanceTo(base + 2s);
    auto got = q->Out().Recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(KeyValue(*got), "A=2") << "keep=" << keep;
  }
}

TEST_F(QueueTest, ZeroDelayDeliversAtOnceInOrderAndReplacesWaitingSlot) {
  auto q = Make(0s, false);
  Add(*q, V("A", "1"));
  WaitForOutSlot(*q);
  Add(*q, V("A", "2"));
  Add(*q, V("B", "1"));
  Add(*q, V("C", "1"));
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) got.push_back(KeyValue(*q->Out().Recv()));
  EXPECT_EQ(got, (std::vector<std::string>{"A=2", "B=1", "C=1"}));
  EXPECT_EQ(q->Out().TryRecv(), std::nullopt);
}

TEST_F(QueueTest, LenCountsWaitingEntriesAndTheOutSlot) {
  auto q = Make(0s, false);
  for (const char* k : {"A", "B", "C", "D"}) Add(*q, NewStringQueueItem(k));
  WaitForOutSlot(*q);
  EXPECT_EQ(q->Len(), 4u);
  EXPECT_EQ(q->Out().Recv().value()->Key(), "A");
  WaitForOutSlot(*q);
  EXPECT_EQ(q->Len(), 3u);
}

TEST_F(QueueTest, UniqueItemsWithEqualValuesAreEachDeliveredOnce) {
  auto q = NewQueue<std::string, int>(ctx, {.Delay = 1s});
  std::set<std::string> keys;
  for (int i = 0; i < 5; ++i) {
    auto item = NewUniqueQueueItem(7);
    ASSERT_TRUE(item);
    keys.insert((*item)->Key());
    ASSERT_TRUE(q->Add(ctx, *item));
  }
  EXPECT_EQ(keys.size(), 5u);
  clock.Advance(1s);
  std::set<std::string> delivered;
  for (int i = 0; i < 5; ++i) {
    auto got = q->Out().Recv();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->Value(), 7);
    delivered.insert((*got)->Key());
  }
  EXPECT_EQ(delivered, keys);
}

TEST_F(QueueTest, IdleQueueArmsNoTimer) {
  auto q = Make(2s, false);
  Add(*q, NewStringQueueItem("A"));
  clock.WaitForPending(1);
  clock.Advance(2s);
  ASSERT_TRUE(q->Out().Recv());
  // The only timer fired; an empty map leaves the feeding task waiting on signals alone.
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST_F(QueueTest, AddFailsWithTheEndedContextsErrorAndNeverBlocks) {
  auto q = Make(0s, false);
  auto [caller, stopCaller] = ctx.WithCancel();
  stopCaller();
  auto err = q->Add(caller, NewStringQueueItem("A"));
  ASSERT_FALSE(err);
  EXPECT_TRUE(errorx::Is(err.error(), contextx::ErrCanceled));

  auto [qctx, stopQueue] = ctx.WithTimeout(5s);
  auto ended = NewQueue<std::string, std::string>(qctx);
  clock.Advance(5s);
  for (int i = 0; i < 3; ++i) {  // the hand-over slot is never left full
    auto res = ended->Add(ctx, NewStringQueueItem("A"));
    ASSERT_FALSE(res);
    EXPECT_TRUE(errorx::Is(res.error(), contextx::ErrDeadlineExceeded));
  }
  stopQueue();
}

// A correction of the system time (here 5 s back, as NTP or a user may do) must not hold the
// queue back: the delay is measured on the monotonic clock.
TEST_F(QueueTest, WallClockSetBackDoesNotDelayADueItem) {
  auto q = Make(1s, false);
  Add(*q, V("A", "1"));
  clock.WaitForPending(1);  // the feeding task has armed its timer for the item
  clock.StepWall(-5s);
  AdvanceTo(1s - 1ms);
  EXPECT_EQ(q->Out().TryRecv(), std::nullopt);
  AdvanceTo(1s);
  Item got;
  const clockx::Timer guard = clockx::Real().NewTimer(30s);
  ASSERT_EQ(chanx::Select({chanx::Recv(q->Out(), &got), chanx::Recv(guard.C())}), 0)
      << "the item was not delivered 1 s after its add";
  EXPECT_EQ(KeyValue(got), "A=1");
}

void RefuseThread(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                          "thread");
}

TEST_F(QueueTest, QueueWithoutItsFeedingTaskRefusesItems) {
  const auto previous = contextx::detail::SetThreadStarter(&RefuseThread);
  auto q = Make(0s, false);
  contextx::detail::SetThreadStarter(previous);
  auto res = q->Add(ctx, NewStringQueueItem("A"));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("error starting a thread"), std::string::npos)
      << res.error().Message();
}

// With a 1 s delay: a1 and b at 0 ms, a2 at 150 ms, a3 at 600 ms, a4 at 700 ms; taken at 1 s
// with a window of 200 ms.
TEST_F(QueueTest, TakeReadyTakesMatchingItemsDueWithinTheWindowAndLeavesTheRest) {
  auto isA = [](const std::string& v) { return v.starts_with("a"); };
  struct Case {
    const char* name;
    std::size_t max;
    std::vector<std::string> taken;
  };
  for (const Case& c : std::vector<Case>{{"all in the window", 10, {"a1", "a2"}},
                                         {"bounded", 1, {"a1"}},
                                         {"nothing wanted", 0, {}}}) {
    SCOPED_TRACE(c.name);
    std::tie(ctx, stop) = contextx::New(clock);
    const clockx::MonoTime t0 = clock.MonoNow();
    auto at = [&](clockx::Duration d) { clock.Advance(t0 + d - clock.MonoNow()); };
    auto q = Make(1s, false);
    Add(*q, V("k1", "a1"));
    Add(*q, V("k2", "b"));
    at(150ms);
    Add(*q, V("k3", "a2"));
    at(600ms);
    Add(*q, V("k4", "a3"));
    at(700ms);
    Add(*q, V("k5", "a4"));
    at(1000ms);  // a1 is due and may already wait in the out slot
    std::vector<std::string> got;
    for (const Item& i : q->TakeReady(isA, c.max, 200ms)) got.push_back(i->Value());
    EXPECT_EQ(got, c.taken);
    // The rest is delivered as usual, each once, in its order, and nothing taken comes again.
    std::vector<std::string> rest;
    at(2000ms);
    while (rest.size() + got.size() < 5) {
      auto item = q->Out().Recv();
      ASSERT_TRUE(item);
      rest.push_back((*item)->Value());
    }
    std::vector<std::string> all = got;
    all.insert(all.end(), rest.begin(), rest.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"a1", "a2", "a3", "a4", "b"}));
    EXPECT_EQ(q->Len(), 0u);
    stop();
  }
}

// Ten due entries that do not match stand before one that does: a call that may take one item
// looks at four entries and finds nothing, a call that may take three looks far enough.
TEST_F(QueueTest, TakeReadyLooksAtABoundedNumberOfEntries) {
  auto q = Make(1s, false);
  for (int i = 0; i < 10; ++i) Add(*q, V("n" + std::to_string(i), "no"));
  Add(*q, V("y", "yes"));
  AdvanceTo(5s);
  auto isYes = [](const std::string& v) { return v == "yes"; };
  EXPECT_TRUE(q->TakeReady(isYes, 1, 0s).empty());
  auto taken = q->TakeReady(isYes, 3, 0s);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(KeyValue(taken[0]), "y=yes");
  EXPECT_EQ(q->Len(), 10u);
}

TEST_F(QueueTest, ManyProducersAndConsumersDeliverEachKeyExactlyOnce) {
  auto q = Make(0s, false);
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        ASSERT_TRUE(q->Add(ctx, NewStringQueueItem(std::to_string(p) + "/" + std::to_string(i))));
      }
    });
  }
  std::mutex mu;
  std::multiset<std::string> got;
  std::vector<std::thread> consumers;
  auto [cctx, stopConsumers] = ctx.WithCancel();
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&, cctx = cctx] {
      for (;;) {
        Item item;
        if (chanx::Select({chanx::Recv(cctx.Done()), chanx::Recv(q->Out(), &item)}) == 0) return;
        std::lock_guard lock(mu);
        got.insert(item->Key());
        if (got.size() == 3 * kPerProducer) stopConsumers();
      }
    });
  }
  for (auto& t : producers) t.join();
  for (auto& t : consumers) t.join();
  // Keys are all distinct, so nothing collapses: every one arrives, once.
  EXPECT_EQ(got.size(), 3u * kPerProducer);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
}

}  // namespace
}  // namespace queuex
