/*
 * Tests the store through its public API. Each fixture test gets a fresh temporary directory with
 * the database at u.db and runs View and Update callbacks against it. The callbacks check
 * byte-exact contents, rollback, prefix ranges, misuse, file modes and lock waits. The lock-wait
 * tests drive a ManualClock from the test thread while Open runs on another thread. One test
 * starts a child test process that holds the store from outside.
 */
#include "app/internal/db/kvstore/kvstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tools/testkit/child.h"
#include "tools/testkit/testkit.h"

namespace kvstore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class KvStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "u.db").string(); }

  std::unique_ptr<Store> open(OpenOptions options = {}) {
    auto store = Store::Open(path_, options);
    EXPECT_TRUE(store.has_value()) << store.error().Message();
    // A failed Open is already recorded as a test failure above. Returning null lets the caller's
    // later steps fail without touching an empty Result.
    return store ? std::move(*store) : nullptr;
  }

  // Declared before dir_ because members initialise in declaration order and dir_ reads tmp_'s
  // path.
  testkit::TempDir tmp_{"kvstore_test"};
  const fs::path dir_ = tmp_.Path();
  std::string path_;
};

TEST_F(KvStoreTest, KeepsKeysAndValuesByteForByteAcrossReopen) {
  // The NUL, 0xff, quote and newline bytes check that keys and values are stored as blobs and not
  // cut or quoted as text.
  const std::string zeroKey(16, '\0');
  const std::string binary("\x00\xff\x01\"'\n", 6);
  {
    auto store = open();
    ASSERT_TRUE(store
                    ->Update([&](Tx& tx) -> errorx::Result<void> {
                      ERRORX_TRY(tx.CreateBucketIfNotExists("fs"));
                      ERRORX_TRY(tx.CreateBucketIfNotExists("meta"));
                      ERRORX_TRY(tx.Put("fs", zeroKey, binary));
                      ERRORX_TRY(tx.Put("fs", "/", "{}"));
                      ERRORX_TRY(tx.Put("meta", "empty", ""));
                      // A second Put of "/" in the same transaction must replace the first value.
                      return tx.Put("fs", "/", "replaced");
                    })
                    .has_value());
    // Closing releases the lock file. Without it, the second open() would wait out the lock
    // timeout and fail.
    ASSERT_TRUE(store->Close().has_value());
  }
  auto store = open();
  ASSERT_TRUE(store
                  ->View([&](Tx& tx) -> errorx::Result<void> {
                    EXPECT_EQ(tx.Get("fs", zeroKey).value(), binary);
                    EXPECT_EQ(tx.Get("fs", "/").value(), "replaced");
                    // An empty value reads back as an empty string, distinct from the nullopt of
                    // an absent key.
                    EXPECT_EQ(tx.Get("meta", "empty").value(), std::optional<std::string>(""));
                    EXPECT_EQ(tx.Get("meta", "absent").value(), std::nullopt);
                    EXPECT_EQ(tx.Get("nobucket", "k").value(), std::nullopt);
                    EXPECT_FALSE(tx.BucketExists("nobucket").value());
                    std::vector<std::string> keys;
                    EXPECT_TRUE(tx.ForEach("fs", [&](std::string_view k, std::string_view) {
                                    keys.emplace_back(k);
                                    return errorx::Result<void>();
                                  }).has_value());
                    // zeroKey comes first because blob order is bytewise and 0x00 is below '/'.
                    EXPECT_EQ(keys, (std::vector<std::string>{zeroKey, "/"}));
                    return {};
                  })
                  .has_value());
}

TEST_F(KvStoreTest, FailedUpdateRollsBackWritesAndBuckets) {
  auto store = open();
  const auto boom = errorx::New("boom");
  auto r = store->Update([&](Tx& tx) -> errorx::Result<void> {
    ERRORX_TRY(tx.CreateBucketIfNotExists("fs"));
    ERRORX_TRY(tx.Put("fs", "k", "v"));
    return errorx::Fail(boom);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), boom);
  // The Put ran, but the counters move only after a commit.
  EXPECT_EQ(store->Writes(), 0u);
  ASSERT_TRUE(store
                  ->View([](Tx& tx) -> errorx::Result<void> {
                    // The table is gone from the file, and run erased its name from the in-memory
                    // set.
                    EXPECT_FALSE(tx.BucketExists("fs").value());
                    return {};
                  })
                  .has_value());
}

// Keys on both sides of each prefix, including prefixes whose last bytes are 0xff, where the
// range's upper bound has to carry into an earlier byte or does not exist.
TEST_F(KvStoreTest, PrefixReadsAndDeletesTouchExactlyTheKeysThatStartWithIt) {
  const std::vector<std::string> keys = {
      std::string("a"),         std::string("a\x00", 2), std::string("a\xff"),
      std::string("a\xff\x01"), std::string("ab"),       std::string("b"),
      std::string("\xff"),      std::string("\xff\xff"), std::string("\xff\xff\x00", 3),
      std::string("\xfe\xff"),
  };
  struct Case {
    const char* name;
    std::string prefix;
    std::vector<std::string> want;
  };
  // want lists the keys expected to start with each prefix; the Empty case is given all keys
  // below.
  const Case cases[] = {
      {"Plain", "a", {"a", std::string("a\x00", 2), "a\xff", "a\xff\x01", "ab"}},
      {"EndsInFF", "a\xff", {"a\xff", "a\xff\x01"}},
      {"AllFF", "\xff\xff", {"\xff\xff", std::string("\xff\xff\x00", 3)}},
      {"FEThenFF", "\xfe\xff", {"\xfe\xff"}},
      {"NoMatch", "c", {}},
      {"Empty", "", {}},
  };
  auto store = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store
                    ->Update([&](Tx& tx) -> errorx::Result<void> {
                      // Each case refills the bucket, because the previous case's DeletePrefix
                      // removed some keys; keys still present are overwritten.
                      ERRORX_TRY(tx.CreateBucketIfNotExists("b"));
                      for (const auto& k : keys) ERRORX_TRY(tx.Put("b", k, "v" + k));
                      return {};
                    })
                    .has_value());
    auto want = c.want;
    if (c.prefix.empty()) want = keys;
    // std::string compares through char_traits<char>, which orders bytes as unsigned char, so this
    // sort matches SQLite's blob order.
    std::sort(want.begin(), want.end());
    std::vector<std::string> seen;
    ASSERT_TRUE(store
                    ->View([&](Tx& tx) {
                      return tx.ForEachPrefix("b", c.prefix, [&](auto k, auto v) {
                        EXPECT_EQ(v, "v" + std::string(k));
                        seen.emplace_back(k);
                        return errorx::Result<void>();
                      });
                    })
                    .has_value());
    EXPECT_EQ(seen, want);

    // Deleting in its own Update checks that DeletePrefix removes exactly the keys ForEachPrefix
    // just visited.
    ASSERT_TRUE(store->Update([&](Tx& tx) { return tx.DeletePrefix("b", c.prefix); }).has_value());
    std::vector<std::string> left;
    ASSERT_TRUE(store
                    ->View([&](Tx& tx) {
                      return tx.ForEach("b", [&](auto k, auto) {
                        left.emplace_back(k);
                        return errorx::Result<void>();
                      });
                    })
                    .has_value());
    std::vector<std::string> wantLeft;
    for (const auto& k : keys) {
      // wantLeft holds the keys that did not match, the only ones that may survive the delete.
      if (std::find(want.begin(), want.end(), k) == want.end()) wantLeft.push_back(k);
    }
    std::sort(wantLeft.begin(), wantLeft.end());
    EXPECT_EQ(left, wantLeft);
  }
  // An absent bucket holds nothing and deleting from it is no error.
  ASSERT_TRUE(store
                  ->Update([&](Tx& tx) -> errorx::Result<void> {
                    ERRORX_TRY(tx.DeletePrefix("nobucket", "a"));
                    return tx.ForEachPrefix("nobucket", "a", [](auto, auto) {
                      ADD_FAILURE() << "record in an absent bucket";
                      return errorx::Result<void>();
                    });
                  })
                  .has_value());
}

TEST_F(KvStoreTest, RejectsMisuse) {
  auto store = open();
  // Writes in a read transaction, unknown buckets and names that are not plain identifiers.
  EXPECT_FALSE(store->View([](Tx& tx) { return tx.CreateBucketIfNotExists("fs"); }).has_value());
  // No bucket "fs" exists, because the View above failed, so Put reports it missing.
  EXPECT_FALSE(store->Update([](Tx& tx) { return tx.Put("fs", "k", "v"); }).has_value());
  // The quote and semicolon fail the name check before any SQL is built.
  EXPECT_FALSE(
      store->Update([](Tx& tx) { return tx.CreateBucketIfNotExists("x\"; DROP TABLE y; --"); })
          .has_value());
  ASSERT_TRUE(store->Close().has_value());
  // After Close, run finds no connection and fails.
  EXPECT_FALSE(store->View([](Tx&) { return errorx::Result<void>(); }).has_value());
}

TEST_F(KvStoreTest, CreatesPrivateFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no mode bits: the store lies in the user's profile folder, whose "
                  "access rules keep it to its user";
#endif
  auto store = open();
  for (const auto& p : {path_, path_ + ".lock"}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

TEST_F(KvStoreTest, FileThatIsNotADatabaseFailsToOpen) {
  std::ofstream(path_) << std::string(4096, 'x');
  auto store = Store::Open(path_);
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().Message().find(path_), std::string::npos) << store.error().Message();
}

// Steps a dedicated manual clock through the lock's retries until the opener gives up.
TEST_F(KvStoreTest, SecondOpenWaitsTwoSecondsThenFailsNamingTheFile) {
  auto first = open();
  clockx::ManualClock clock;
  const auto start = clock.Now();
  auto second = std::async(std::launch::async,
                           [&] { return Store::Open(path_, OpenOptions{.clock = &clock}); });
  // Each round waits until the opener has a timer pending, then advances 50 ms, the retry
  // interval. After forty rounds the clock reaches the two-second deadline, the opener gives up
  // without setting a new timer, and the loop ends.
  while (clock.Now() - start < 2s) {
    clock.WaitForPending(1);
    clock.Advance(50ms);
  }
  auto result = second.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().Message().find(path_ + ".lock"), std::string::npos);
  // Exactly 2 s shows that the opener stopped at its deadline without asking for another wait.
  EXPECT_EQ(clock.Now() - start, 2s);
}

TEST_F(KvStoreTest, SecondOpenSucceedsWhenTheFirstClosesInTime) {
  auto first = open();
  clockx::ManualClock clock;
  auto second = std::async(std::launch::async,
                           [&] { return Store::Open(path_, OpenOptions{.clock = &clock}); });
  // The opener has failed once and is waiting on its timer. Close then frees the lock, so the
  // retry after the 50 ms advance succeeds.
  clock.WaitForPending(1);
  ASSERT_TRUE(first->Close().has_value());
  clock.Advance(50ms);
  auto result = second.get();
  ASSERT_TRUE(result.has_value()) << result.error().Message();
}

// Carries the database path from the parent test to the child process.
constexpr const char* kHolderPathEnv = "KVSTORE_HOLDER_PATH";

// Runs only as the child of the test below: opens the store, commits a key, says so, and keeps
// the store open until it is killed.
TEST(KvStoreHolderChild, HoldsTheStoreUntilKilled) {
  const auto path = testkit::GetEnv(kHolderPathEnv);
  // Skipped in a normal run, where it would otherwise hold a store forever.
  if (!path || !testkit::IsChildTest()) GTEST_SKIP() << "runs as a child of the lock test";
  auto store = Store::Open(*path);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  ASSERT_TRUE((*store)
                  ->Update([](Tx& tx) -> errorx::Result<void> {
                    ERRORX_TRY(tx.CreateBucketIfNotExists("fs"));
                    return tx.Put("fs", "held", "by the child");
                  })
                  .has_value());
  // The parent reads these four bytes to learn that the store is open and the key is committed.
  ASSERT_FALSE(testkit::Report("open"));
  // Nothing wakes it: the parent ends it with Kill().
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The lock keeps a second program (a second instance of the client) out, and a program that
// dies holding it does not lock the store for good.
TEST_F(KvStoreTest, AnotherProcessIsKeptOutUntilTheHolderDies) {
  auto child = testkit::ChildTest::Start("KvStoreHolderChild.HoldsTheStoreUntilKilled",
                                         {{kHolderPathEnv, path_}});
  ASSERT_TRUE(child) << child.error().Message();
  std::string said;
  char buf[8];
  // Reads until four bytes have arrived, since the child's output may come in pieces.
  while (said.size() < 4) {
    auto n = (*child)->Read(buf);
    ASSERT_TRUE(n && *n > 0) << "the child ended before it opened the store";
    said.append(buf, *n);
  }
  ASSERT_EQ(said, "open");

  // The child holds the lock from another process, so this Open must time out; 200 ms keeps the
  // wait short.
  auto refused = Store::Open(path_, OpenOptions{.lockTimeout = 200ms});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find(path_ + ".lock"), std::string::npos)
      << refused.error().Message();

  (*child)->Kill();
  ASSERT_TRUE((*child)->Wait().killed);
  // The operating system closes a killed process's handles, which drops its file lock, so this
  // open succeeds without waiting.
  auto store = open();
  ASSERT_NE(store, nullptr);
  auto value = store->View([](Tx& tx) -> errorx::Result<void> {
    auto got = tx.Get("fs", "held");
    if (!got) return errorx::Fail(got.error());
    // The child's committed Update survives the kill and is read back from the file.
    EXPECT_EQ(got->value_or("<missing>"), "by the child");
    return {};
  });
  EXPECT_TRUE(value.has_value()) << value.error().Message();
}

}  // namespace
}  // namespace kvstore
