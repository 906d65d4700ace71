/*
 * Tests syncx::Map and SafeVar. The Map tests cover replacement on a repeated Store, a
 * LoadAndDelete that takes the value only once, and DeleteIf removing only a value its predicate
 * accepts. They also cover Range visiting each entry once, stopping early, and tolerating a
 * callback that changes the map, as well as concurrent writers on distinct keys. The SafeVar test
 * checks the default value and a Set followed by Get.
 */
#include "x/syncx/syncx.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

namespace syncx {
namespace {

TEST(MapTest, StoreLoadDeleteAndLoadAndDelete) {
  Map<std::string, int> m;
  EXPECT_EQ(m.Load("a"), std::nullopt);
  m.Store("a", 1);
  m.Store("a", 2);
  EXPECT_EQ(m.Load("a"), 2);
  EXPECT_EQ(m.LoadAndDelete("a"), 2);
  EXPECT_EQ(m.LoadAndDelete("a"), std::nullopt);
  m.Store("b", 3);
  m.Delete("b");
  EXPECT_EQ(m.Load("b"), std::nullopt);
  int calls = 0;
  // The comma expression counts the call and continues; an empty map calls f zero times.
  m.Range([&](const std::string&, const int&) { return ++calls, true; });
  EXPECT_EQ(calls, 0);
}

TEST(MapTest, DeleteIfRemovesOnlyAnAcceptedValue) {
  Map<std::string, int> m;
  EXPECT_FALSE(m.DeleteIf("a", [](const int&) { return true; }));
  m.Store("a", 1);
  // The entry was replaced by a newer value: the owner of the old one must not remove it.
  EXPECT_FALSE(m.DeleteIf("a", [](const int& v) { return v == 2; }));
  EXPECT_EQ(m.Load("a"), 1);
  EXPECT_TRUE(m.DeleteIf("a", [](const int& v) { return v == 1; }));
  EXPECT_EQ(m.Load("a"), std::nullopt);
}

TEST(MapTest, RangeVisitsEachEntryOnceAndStopsEarly) {
  Map<int, int> m;
  for (int i = 0; i < 100; ++i) m.Store(i, i * i);
  std::set<int> seen;
  m.Range([&](const int& k, const int& v) {
    EXPECT_EQ(v, k * k);
    EXPECT_TRUE(seen.insert(k).second);
    return true;
  });
  EXPECT_EQ(seen.size(), 100u);
  int visited = 0;
  // The fifth call returns false, so Range stops after 5 of the 100 entries.
  m.Range([&](const int&, const int&) { return ++visited < 5; });
  EXPECT_EQ(visited, 5);
}

TEST(MapTest, RangeCallbackMayChangeTheMap) {
  Map<int, int> m;
  for (int i = 0; i < 10; ++i) m.Store(i, i);
  // Delete inside f doesn't block because Range calls f on a copy of the shard, after releasing
  // its lock.
  m.Range([&](const int& k, const int&) {
    m.Delete(k);
    return true;
  });
  for (int i = 0; i < 10; ++i) EXPECT_EQ(m.Load(i), std::nullopt);
}

TEST(MapTest, ConcurrentWritersOnDistinctKeysLoseNothing) {
  Map<int, int> m;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) m.Store(t * 1000 + i, t);
    });
  }
  for (auto& w : writers) w.join();
  // Thread t wrote keys t*1000 to t*1000+999, so key 2345 must hold 2.
  for (int k = 0; k < 4000; ++k) EXPECT_EQ(m.Load(k), k / 1000);
}

TEST(SafeVarTest, GetReturnsLastSet) {
  SafeVar<std::string> token;
  // A default-constructed SafeVar holds T{}, here the empty string.
  EXPECT_EQ(token.Get(), "");
  token.Set("abc");
  EXPECT_EQ(token.Get(), "abc");
}

}  // namespace
}  // namespace syncx
