// userDB, the implementation behind idb::DB. Internal to itemdb; tests reach it here.
//
// Writes: a tree operation changes the records in memory under the tree lock and adds them to
// the open batch; it then waits until that batch is committed. The first waiter that finds no
// commit in progress becomes the committer: it seals the open batch (a new one opens at once),
// writes it in one transaction outside the tree lock and wakes the batch's waiters. Everything
// that callers change while one batch is written goes into the next, so concurrent callers share
// transactions. Reads see every change made in memory, also those still being written.
//
// A folder's record lists all its children, so writing it whole for each new child would make
// filling a large folder quadratic. A batch that only adds, replaces or removes child entries of
// a folder already in the file writes those entries to bucket "fs_children" (key: the folder's
// 16 ID bytes followed by the child name; value: the child's 16 ID bytes, empty for a removed
// entry) and leaves the folder's record as it was. Reading a folder's record from the file
// applies its entries. The folder is written whole again, and its entries deleted, once it has
// more entries than half its children (at least kMinChildEntries), when anything else of it
// changes, and at Close, so a file that was closed holds complete records only.
//
// A failed commit fails its batch and the open one (whose changes were made on top of it),
// drops the cache and the in-memory changes, and leaves the file as the only truth.
//
// Locks, outermost first: life_ (shared by every operation, exclusive for Close), lck_ (the
// tree: shared by GetFileSystemItem, exclusive by every tree change, by sealing a batch and by
// finishing one), the cache's own lock, commitMu_ (batch states and the committer role). The
// store's transactions serialise themselves. The settings take no tree lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "app/internal/db/idb/idb.h"
#include "app/internal/db/itemdb/cache.h"
#include "app/internal/db/kvstore/kvstore.h"
#include "x/clockx/clockx.h"

namespace itemdb {

inline constexpr std::string_view kBucketFS = "fs";
inline constexpr std::string_view kBucketMeta = "meta";
inline constexpr std::string_view kBucketChildren = "fs_children";
inline constexpr clockx::Duration kCacheLifetime = std::chrono::seconds(30);
inline constexpr clockx::Duration kCacheSweepInterval = std::chrono::seconds(5);
// A folder's child entries are folded into its record once there are more than this many and
// more than half as many as it has children.
inline constexpr std::size_t kMinChildEntries = 64;

class userDB final : public idb::DB {
 public:
  // Opens the file at dbPath (the migration has already run).
  static errorx::Result<std::unique_ptr<userDB>> Open(const std::string& dbPath,
                                                      clockx::Clock& clock);
  ~userDB() override;

  errorx::Result<model::FileSystemItem> GetFileSystemItem(std::string_view path) override;
  errorx::Result<idb::FolderWithChildren> GetFolderWithChildren(std::string_view path) override;
  errorx::Result<void> CreateFileSystemItem(std::string_view path,
                                            model::FileSystemItem item) override;
  std::vector<errorx::Error> CreateFileSystemItems(
      std::span<const idb::FileSystemItemCreation> items) override;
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

  // For tests and benchmarks: records read from the file, puts and deletes committed, bytes
  // put, write transactions committed, and whether a record is cached.
  std::uint64_t StoreReads() const { return storeReads_.load(std::memory_order_relaxed); }
  std::uint64_t StoreWrites() const { return db_->Writes(); }
  std::uint64_t StoreBytesWritten() const { return db_->BytesWritten(); }
  std::uint64_t StoreCommits() const { return db_->Commits(); }
  bool IsCached(const model::UUID& id) const { return cache_->Get(id) != nullptr; }
  // For tests of the group commit, set before use: joined runs (under the tree lock) each time
  // an operation's change joins the open batch, beforeWrite before each batch is written.
  void SetHooksForTest(std::function<void()> joined, std::function<void()> beforeWrite) {
    joinedHook_ = std::move(joined);
    beforeWriteHook_ = std::move(beforeWrite);
  }

 private:
  struct Sweeper;
  struct Batch;
  struct Sealed;
  // A record changed in the open batch.
  struct Change {
    ItemPtr item;                                // null: the record is deleted
    bool whole = false;                          // more than child entries changed
    std::set<std::string, std::less<>> entries;  // names of changed child entries
  };

  userDB(std::unique_ptr<kvstore::Store> db, clockx::Clock& clock);

  // All below run under lck_ (shared for the reads, exclusive for the rest).
  struct Resolved {
    errorx::Result<ItemPtr> item;
    bool needsRepair = false;  // a dangling entry was found but not repaired (shared lock)
  };
  // chain, when given, receives the ID of every record on the way, the result's last.
  Resolved resolve(std::string_view path, bool repair, std::vector<model::UUID>* chain = nullptr);
  errorx::Result<ItemPtr> readRecord(const model::UUID& id);
  // Reads the records of ids that are not in memory in one transaction and caches them; one
  // that is missing or does not decode is left for readRecord to report.
  errorx::Result<void> readRecords(const std::vector<model::UUID>& ids);
  bool inMemory(const model::UUID& id) const;
  bool hasEntriesInFile(const model::UUID& id) const;
  errorx::Result<void> readChildEntries(kvstore::Tx& tx, const model::UUID& id,
                                        model::FileSystemItem& item);
  // Record changes for the open batch; each also caches the record with a fresh expiry.
  void changedWhole(const ItemPtr& item);
  void changedEntry(const ItemPtr& parent, std::string_view name);
  void deleted(const model::UUID& id);
  // Applies the fields of update that change something; false when none does. A marking as
  // awaiting deletion (or a folder turned file) then marks every descendant.
  errorx::Result<bool> applyUpdate(model::FileSystemItem& item, idb::FileSystemItemUpdate update);
  // The fields alone; propagate tells whether the descendants must be marked.
  bool applyFields(model::FileSystemItem& item, idb::FileSystemItemUpdate update, bool& propagate);
  errorx::Result<void> markDescendantsAwaitingDeletion(model::FileSystemItem& top);
  errorx::Result<model::FileSystemItem> updateLocked(std::string_view path,
                                                     const idb::FileSystemItemUpdate& update);
  errorx::Result<void> createLocked(std::string_view path, model::FileSystemItem item);
  errorx::Result<void> moveLocked(std::string_view from, std::string_view to);
  // The open batch when the operation under way changed something, else null. Resets the mark.
  std::shared_ptr<Batch> takeTouched();

  // Waits until batch is committed (or failed), committing open batches meanwhile when no one
  // else does. No lock held.
  errorx::Result<void> waitCommitted(const std::shared_ptr<Batch>& batch);
  // Seals the open batch, writes it and records the outcome; returns the batch open then. No
  // lock held; one at a time.
  std::shared_ptr<Batch> commitOpenBatch();
  Sealed seal();  // under lck_
  // Writes every folder with child entries whole and deletes the entries. Under lck_.
  errorx::Result<void> foldAllEntries();
  errorx::Result<void> checkOpen() const;

  std::unique_ptr<kvstore::Store> db_;
  clockx::Clock& clock_;
  std::shared_mutex life_;              // operations shared, Close exclusive
  std::shared_mutex lck_;               // the tree lock
  std::shared_ptr<Cache> cache_;        // its own lock (lckCache) nests inside lck_
  std::shared_ptr<Sweeper> stopCache_;  // the cache expiry task

  // Guarded by lck_.
  std::unordered_map<model::UUID, Change, model::UUIDHash> open_;  // the open batch's changes
  std::shared_ptr<Batch> openBatch_;
  std::unordered_map<model::UUID, ItemPtr, model::UUIDHash> writing_;  // the batch being written
  std::unordered_map<model::UUID, std::size_t, model::UUIDHash> entriesInFile_;
  bool touched_ = false;

  std::mutex commitMu_;
  bool committing_ = false;  // guarded by commitMu_

  std::function<void()> joinedHook_;
  std::function<void()> beforeWriteHook_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> storeReads_{0};
};

}  // namespace itemdb
