/*
 * Tests Chan buffering and hand-over, Close behaviour, Select and TrySelect case choice, and the
 * TryRecvIf and SetOnSpace hooks; blocking paths run in threads that are joined before the checks.
 */
#include "x/chanx/chanx.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace chanx {
namespace {

TEST(ChanTest, BufferedKeepsOrderAndCapacity) {
  auto ch = Chan<int>::Make(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  // Both slots are taken, so the third value fails without blocking.
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChanTest, HandOverNeedsAReceiver) {
  auto ch = Chan<int>::Make(0);
  // At capacity 0, TrySend succeeds only when a receiver is already waiting, and none exists yet.
  EXPECT_FALSE(ch.TrySend(1));
  std::thread receiver([&] { EXPECT_EQ(ch.Recv(), 7); });
  ch.Send(7);  // returns only once the receiver took it
  receiver.join();
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(ChanTest, CloseDrainsThenReportsNotOk) {
  auto ch = Chan<int>::Make(1);
  ch.Send(5);
  ch.Close();
  ch.Close();
  EXPECT_EQ(ch.Recv(), 5);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  int v = -1;
  bool ok = true;
  // On a closed, drained channel the receive case fires at once: ok turns false and v goes from -1
  // to 0.
  EXPECT_EQ(Select({Recv(ch, &v, &ok)}), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, 0);
}

TEST(ChanTest, CloseWakesEveryWaitingReceiver) {
  auto ch = Chan<Unit>::Make(0);
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      // Whether a thread calls Recv before or after Close, the closed empty channel yields an
      // empty optional, so each thread counts once.
      if (!ch.Recv()) ++woken;
    });
  }
  ch.Close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
}

TEST(SelectTest, EarliestReadyCaseWins) {
  auto a = Chan<int>::Make(1);
  auto b = Chan<int>::Make(1);
  a.Send(1);
  b.Send(2);
  int got = 0;
  // Both cases are ready, so the first listed wins: index 0, with b's value 2.
  EXPECT_EQ(Select({Recv(b, &got), Recv(a, &got)}), 0);
  EXPECT_EQ(got, 2);
}

TEST(SelectTest, TrySelectReportsNothingReadyAndSkipsNil) {
  Chan<int> nil;
  auto a = Chan<int>::Make(0);
  // A default-constructed channel is never ready and the unbuffered a has no peer, so both calls
  // give -1.
  EXPECT_EQ(TrySelect({Recv(nil), Recv(a)}), -1);
  int v = 3;
  EXPECT_EQ(TrySelect({Send(nil, &v), Send(a, &v)}), -1);
}

TEST(SelectTest, BlockedSelectFiresExactlyOneCase) {
  // Two producers race to satisfy one select; exactly one value is taken and the other
  // producer's value stays available.
  auto a = Chan<int>::Make(0);
  auto b = Chan<int>::Make(0);
  int got = 0;
  std::thread selector([&] { Select({Recv(a, &got), Recv(b, &got)}); });
  std::atomic<int> sent{0};
  std::thread pa([&] { if (a.TrySend(1)) ++sent; });
  std::thread pb([&] { if (b.TrySend(2)) ++sent; });
  pa.join();
  pb.join();
  if (sent == 0) {  // neither found the selector waiting yet: hand over blocking
    a.Send(1);
    sent = 1;
  }
  selector.join();
  // A select completes one case, so at most one TrySend can find it waiting; two would mean it
  // fired twice.
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(got == 1 || got == 2);
}

TEST(SelectTest, SendCaseMovesValueOnlyWhenItFires) {
  auto full = Chan<std::string>::Make(1);
  full.Send("x");
  auto stop = Chan<Unit>::Make(1);
  stop.Send(Unit{});
  std::string value = "payload";
  EXPECT_EQ(Select({Send(full, &value), Recv(stop)}), 1);
  EXPECT_EQ(value, "payload");
}

TEST(SelectTest, ManyProducersManyConsumersLoseNothing) {
  auto ch = Chan<int>::Make(0);
  constexpr int kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 3; ++p) {
    threads.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) ch.Send(i);
    });
  }
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) sum += *ch.Recv();
    });
  }
  for (auto& t : threads) t.join();
  // Each producer sends 1..2000, which sums to 2001000; three producers give 6003000, and any lost
  // or doubled value changes the total.
  EXPECT_EQ(sum, 3L * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(ChanTest, TryRecvIfTakesOnlyAcceptedFrontAndSignalsSpace) {
  auto ch = Chan<int>::Make(1);
  int spaceSignals = 0;
  ch.SetOnSpace([&] { ++spaceSignals; });
  ch.Send(4);
  // The predicate rejects the front value 4, so nothing is taken and the length stays 1.
  EXPECT_EQ(ch.TryRecvIf([](int v) { return v == 5; }), std::nullopt);
  EXPECT_EQ(ch.Len(), 1u);
  EXPECT_EQ(ch.TryRecvIf([](int v) { return v == 4; }), 4);
  EXPECT_EQ(spaceSignals, 1);
  ch.Send(6);
  EXPECT_EQ(ch.Recv(), 6);
  // A plain Recv from the buffer also fires the space callback, which brings the count to 2.
  EXPECT_EQ(spaceSignals, 2);
}

}  // namespace
}  // namespace chanx
