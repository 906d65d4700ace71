// userDB, the implementation behind idb::DB. Internal to itemdb; tests reach it here.
//
// Locks: lck_ (the tree lock) is taken shared by GetFileSystemItem and exclusively by every
// tree change and by the deferred-write task; the cache's own lock is taken only inside it.
// The settings take no lock of their own beyond the store's transactions.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/internal/db/idb/idb.h"
#include "app/internal/db/itemdb/cache.h"
#include "app/internal/db/kvstore/kvstore.h"
#include "x/chanx/chanx.h"
#include "x/clockx/clockx.h"

namespace itemdb {

inline constexpr std::string_view kBucketFS = "fs";
inline constexpr std::string_view kBucketMeta = "meta";
inline constexpr clockx::Duration kCacheLifetime = std::chrono::seconds(30);
inline constexpr clockx::Duration kCacheSweepInterval = std::chrono::seconds(5);

class userDB final : public idb::DB {
 public:
  // Opens the file at dbPath (the migration has already run).
  static errorx::Result<std::unique_ptr<userDB>> Open(const std::string& dbPath,
                                                      clockx::Clock& clock);
  ~userDB() override;

  errorx::Result<model::FileSystemItem> GetFileSystemItem(std::string_view path) override;
  errorx::Result<void> CreateFileSystemItem(std::string_view path,
                                            model::FileSystemItem item) override;
  errorx::Result<model::FileSystemItem> UpdateFileSystemItem(
      std::string_view path, const idb::FileSystemItemUpdate& update) override;
  errorx::Result<void> DeleteFileSystemItem(std::string_view path) override;
  errorx::Result<void> MoveItem(std::string_view from, std::string_view to,
                                idb::MoveItemFlags flags) override;
  errorx::Result<std::string> GetUserStoragePath() override;
  errorx::Result<void> SetUserStoragePath(std::string_view path) override;
  errorx::Result<bool> UserOptionHomeItemsPinnedByDefaultIs() override;
  errorx::Result<void> UserOptionHomeItemsPinnedByDefaultSet(bool flag) override;
  errorx::Result<void> Close() override;

  // For tests and benchmarks: records read from the file, puts and deletes committed, whether
  // a record is cached, and writing every deferred record now.
  std::uint64_t StoreReads() const { return storeReads_.load(std::memory_order_relaxed); }
  std::uint64_t StoreWrites() const { return db_->Writes(); }
  bool IsCached(const model::UUID& id) const { return cache_->Get(id) != nullptr; }
  errorx::Result<void> FlushDeferred();

 private:
  struct Sweeper;
  userDB(std::unique_ptr<kvstore::Store> db, clockx::Clock& clock);

  // All below run under lck_ (shared for the reads, exclusive for the rest).
  struct Resolved {
    errorx::Result<ItemPtr> item;
    bool needsRepair = false;  // a dangling entry was found but not repaired (shared lock)
  };
  Resolved resolve(std::string_view path, bool repair);
  errorx::Result<ItemPtr> readRecord(const model::UUID& id);
  // Writes puts and deletes, with every pending record, in one transaction.
  errorx::Result<void> commit(const std::vector<ItemPtr>& puts,
                              const std::vector<model::UUID>& deletes);
  errorx::Result<void> storeRecord(const ItemPtr& item) { return commit({item}, {}); }
  // Caches the record now and writes it with the next commit, at most flushDelay_ from now.
  void deferStore(const ItemPtr& item);
  errorx::Result<bool> applyUpdate(model::FileSystemItem& item, idb::FileSystemItemUpdate update);
  errorx::Result<model::FileSystemItem> updateLocked(std::string_view path,
                                                     const idb::FileSystemItemUpdate& update);
  errorx::Result<void> createLocked(std::string_view path, model::FileSystemItem item);
  errorx::Result<void> flushLocked();
  errorx::Result<void> checkOpen() const;

  void startTasks();
  void flusherLoop();

  std::unique_ptr<kvstore::Store> db_;
  clockx::Clock& clock_;
  std::shared_mutex lck_;               // the tree lock
  std::shared_ptr<Cache> cache_;        // its own lock (lckCache) nests inside lck_
  std::shared_ptr<Sweeper> stopCache_;  // the cache expiry task
  // Records stored in the cache but not yet written (new items and their parents); guarded by
  // lck_.
  std::unordered_map<model::UUID, ItemPtr, model::UUIDHash> dirty_;
  clockx::Duration flushDelay_;         // guarded by lck_
  chanx::Chan<chanx::Unit> flushWake_;  // capacity 1: "something is dirty"
  chanx::Chan<chanx::Unit> flushStop_;  // closed at Close
  std::thread flusher_;
  std::atomic<bool> closed_{false};
  std::mutex closeMu_;  // one Close at a time
  std::atomic<std::uint64_t> storeReads_{0};
};

}  // namespace itemdb
