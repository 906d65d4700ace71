#include "app/internal/db/itemdb/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace itemdb {
namespace {

using namespace std::chrono_literals;

const clockx::Time kT0 = clockx::Time(std::chrono::hours(24 * 365 * 50));

model::UUID Id(int n) {
  model::UUID id;
  id.bytes[0] = static_cast<std::uint8_t>(n);
  id.bytes[15] = static_cast<std::uint8_t>(n * 7 + 1);
  return id;
}

ItemPtr Record(int n) {
  auto item = std::make_shared<model::FileSystemItem>();
  item->ID = Id(n);
  item->Name = "item " + std::to_string(n);
  return item;
}

// One step of a case: a store of item `n` expiring at kT0 + `expires` seconds.
struct Put {
  int n;
  int expires;
};

struct SweepCase {
  const char* name;
  std::vector<Put> puts;
  int sweepAt;  // seconds after kT0
  std::vector<int> kept;
};

// The entries that stay after a sweep, whichever way the sweep drops the others: none expired,
// a few at the old end, most of them, all of them, and an early entry stored again, which keeps
// its place and holds back the expired entries behind it.
TEST(CacheTest, SweepKeepsExactlyTheEntriesFromTheFirstUnexpiredOneOn) {
  const std::vector<SweepCase> cases = {
      {"nothing expired", {{1, 10}, {2, 11}, {3, 12}}, 5, {1, 2, 3}},
      {"a few expired", {{1, 10}, {2, 11}, {3, 20}, {4, 21}, {5, 22}, {6, 23}}, 11, {3, 4, 5, 6}},
      {"most expired", {{1, 10}, {2, 11}, {3, 12}, {4, 13}, {5, 20}, {6, 21}}, 13, {5, 6}},
      {"all expired", {{1, 10}, {2, 11}, {3, 12}}, 12, {}},
      {"a store again keeps the place",
       {{1, 10}, {2, 11}, {3, 12}, {4, 13}, {5, 14}, {1, 40}},
       30,
       {1, 2, 3, 4, 5}},
      {"sweep stops at the first unexpired entry",
       {{1, 10}, {2, 11}, {3, 50}, {4, 12}, {5, 13}, {6, 14}},
       20,
       {3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache;
    std::vector<int> all;
    for (const auto& p : c.puts) {
      cache.Put(Id(p.n), Record(p.n), kT0 + std::chrono::seconds(p.expires));
      if (std::find(all.begin(), all.end(), p.n) == all.end()) all.push_back(p.n);
    }
    cache.Sweep(kT0 + std::chrono::seconds(c.sweepAt));
    EXPECT_EQ(cache.Size(), c.kept.size());
    for (int n : all) {
      const bool stays = std::find(c.kept.begin(), c.kept.end(), n) != c.kept.end();
      const ItemPtr got = cache.Get(Id(n));
      if (stays) {
        ASSERT_NE(got, nullptr) << "item " << n;
        EXPECT_EQ(got->Name, "item " + std::to_string(n));
      } else {
        EXPECT_EQ(got, nullptr) << "item " << n;
      }
    }
  }
}

// After a sweep that dropped most of the cache, the entries left are still found, stored
// again, erased and swept in their place.
TEST(CacheTest, EntriesLeftByALargeSweepKeepWorking) {
  Cache cache;
  for (int n = 1; n <= 100; ++n) cache.Put(Id(n), Record(n), kT0 + 10s);
  for (int n = 101; n <= 104; ++n) cache.Put(Id(n), Record(n), kT0 + 20s + std::chrono::seconds(n));
  cache.Sweep(kT0 + 15s);
  ASSERT_EQ(cache.Size(), 4u);

  // Stored again: same place, new record and expiry.
  auto renamed = Record(101);
  renamed->Name = "renamed";
  cache.Put(Id(101), renamed, kT0 + 200s);
  EXPECT_EQ(cache.Get(Id(101))->Name, "renamed");
  cache.Erase(Id(102));
  EXPECT_EQ(cache.Get(Id(102)), nullptr);
  cache.Put(Id(1), Record(1), kT0 + 300s);  // back after it was swept: at the young end
  EXPECT_EQ(cache.Size(), 4u);

  // 101 stays at the old end with its new expiry and holds back 103, 104 and 1 behind it.
  cache.Sweep(kT0 + 150s);
  EXPECT_EQ(cache.Size(), 4u);
  EXPECT_NE(cache.Get(Id(103)), nullptr);
  cache.Sweep(kT0 + 250s);
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_NE(cache.Get(Id(1)), nullptr);
  for (int n : {101, 103, 104}) EXPECT_EQ(cache.Get(Id(n)), nullptr) << n;
}

// A swept record that a reader still holds stays whole: the sweep only drops the cache's share.
TEST(CacheTest, ARecordHeldByAReaderOutlivesItsSweep) {
  Cache cache;
  cache.Put(Id(1), Record(1), kT0 + 1s);
  const ItemPtr held = cache.Get(Id(1));
  cache.Sweep(kT0 + 2s);
  EXPECT_EQ(cache.Get(Id(1)), nullptr);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->Name, "item 1");
}

}  // namespace
}  // namespace itemdb
