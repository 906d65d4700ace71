// Helpers shared by the itemdb tests.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "app/internal/db/itemdb/user_db.h"
#include "app/internal/db/kvstore/kvstore.h"
#include "app/internal/db/model/model.h"
#include "tools/testkit/testkit.h"

namespace itemdb::testing {

namespace fs = std::filesystem;

// A fresh folder removed after the test; base() is the user's system data path inside it.
class TempDir {
 public:
  TempDir() : dir_("itemdb_test") {}
  const fs::path& path() const { return dir_.Path(); }
  std::string base() const { return dir_.Join("A"); }
  std::string dbPath() const { return base() + ".db"; }

 private:
  testkit::TempDir dir_;
};

// Every record of a bucket of a closed database file, raw.
inline std::map<std::string, std::string> RawBucket(const std::string& dbPath,
                                                    std::string_view bucket) {
  std::map<std::string, std::string> out;
  auto store = kvstore::Store::Open(dbPath);
  EXPECT_TRUE(store.has_value()) << store.error().Message();
  if (!store) return out;
  EXPECT_TRUE((*store)
                  ->View([&](kvstore::Tx& tx) -> errorx::Result<void> {
                    if (!tx.BucketExists(bucket).value()) return {};
                    return tx.ForEach(bucket, [&](std::string_view k, std::string_view v) {
                      out.emplace(k, v);
                      return errorx::Result<void>();
                    });
                  })
                  .has_value());
  return out;
}

// Every item record of a closed database file, decoded; fails the test on a record that does
// not decode.
inline std::map<model::UUID, model::FileSystemItem> RawItems(const std::string& dbPath) {
  std::map<model::UUID, model::FileSystemItem> out;
  for (const auto& [key, value] : RawBucket(dbPath, kBucketFS)) {
    auto id = model::UUID::FromKey(key);
    EXPECT_TRUE(id.has_value()) << "key of " << key.size() << " bytes";
    auto item = model::JSONToFileSystemItem(value);
    EXPECT_TRUE(item.has_value()) << value;
    if (id && item) out.emplace(*id, *item);
  }
  return out;
}

// Changes a closed database file directly.
inline void EditRaw(const std::string& dbPath,
                    const std::function<errorx::Result<void>(kvstore::Tx&)>& fn) {
  auto store = kvstore::Store::Open(dbPath);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  auto r = (*store)->Update(fn);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
}

// Runs fn on a thread whose stack holds 512 KiB, so that work which recurses once per level of
// its input fails at a few thousand levels instead of needing a file of a hundred thousand.
inline void OnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

}  // namespace itemdb::testing
