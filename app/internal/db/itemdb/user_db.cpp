/*
 * Keeps file-system item records in a key-value store, each keyed by its UUID with the root under
 * the nil UUID, and finds a slash path by walking child names down from the root. A folder's child
 * changes can be written as small per-name entries in bucket "fs_children" instead of rewriting
 * the whole folder record; reads lay those entries over the record, and whole rewrites and Close
 * fold them back in. Each mutating operation edits shared in-memory records under lck_, notes the
 * change in open_ and takes the open batch with takeTouched. It then releases lck_ and waits in
 * waitCommitted, where one caller at a time seals and writes the batch for everyone. Operations
 * hold life_ shared throughout, so Close, which takes it exclusively, begins only after their
 * commits have finished.
 */
#include "app/internal/db/itemdb/user_db.h"

#include <algorithm>
#include <utility>

#include "x/logx/logx.h"

namespace itemdb {
namespace {

using treesync::CommitedFlag;

constexpr std::string_view kKeyStoragePath = "user_storage_path";
// Stored as one byte, 1 or 0, and read back as true for any nonzero first byte.
constexpr std::string_view kKeyHomePinned = "user_option_home_items_pinned_by_default";

// For "/a/b" the parent is "/a"; for "/a", and for a name with no slash, it is "/".
std::string_view parentOf(std::string_view path) {
  const auto i = path.rfind('/');
  if (i == std::string_view::npos || i == 0) return "/";
  return path.substr(0, i);
}

// The part after the last slash: "/a/b.txt" gives "b.txt", and "x" gives "x".
std::string_view baseOf(std::string_view path) {
  const auto i = path.rfind('/');
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

// The parent key comes first so that all of a folder's entries share one prefix; Open and
// readChildEntries split such a key at 16 bytes into the parent key and the child name.
std::string entryKey(const model::UUID& parent, std::string_view name) {
  std::string key = parent.Key();
  key += name;
  return key;
}

// Whether a folder with this many children and entries in the file is written whole instead.
bool foldEntries(std::size_t children, std::size_t entries) {
  // Entries count every name written, removals included, so they can outnumber the children.
  // Example: with 10 children and 6 entries the half test passes (6 > 5), and the folder is
  // rewritten whole if 6 also exceeds kMinChildEntries; with 4 entries it keeps writing entries.
  return entries > kMinChildEntries && entries > children / 2;
}

}  // namespace

// One group-commit transaction: the changes made while it was open.
struct userDB::Batch {
  bool done = false;             // guarded by commitMu_
  errorx::Error err;             // guarded by commitMu_
  std::condition_variable cond;  // with commitMu_: done, or the committer's role is free
};

// A sealed batch, encoded: what its transaction writes.
struct userDB::Sealed {
  // commitOpenBatch releases the waiters of this batch once its transaction has run, whether or
  // not the transaction succeeded.
  std::shared_ptr<Batch> batch;
  std::vector<std::pair<std::string, std::string>> puts;     // bucket "fs"
  std::vector<std::string> deletes;                          // bucket "fs"
  std::vector<std::pair<std::string, std::string>> entries;  // bucket "fs_children"
  std::vector<std::string> clearedEntries;                   // folder keys, "fs_children"
  // How many entries each folder has in the file once this transaction commits; 0 removes the
  // folder from entriesInFile_. Applied only when the write succeeds.
  std::unordered_map<model::UUID, std::size_t, model::UUIDHash> entriesAfter;
};

// The cache expiry task: a clock callback that sweeps and re-arms itself until stopped. It holds
// the cache, not the database, so a sweep that races with Close touches nothing freed.
struct userDB::Sweeper : std::enable_shared_from_this<Sweeper> {
  Sweeper(clockx::Clock& c, std::shared_ptr<Cache> ca) : clock(c), cache(std::move(ca)) {}

  // Must be called with mu held, because timer is written here and Stop reads it under mu. The
  // callback holds only a weak pointer, so a timer that fires after the Sweeper is gone does
  // nothing.
  void Arm() {
    std::weak_ptr<Sweeper> self = weak_from_this();
    timer = clock.AfterFunc(kCacheSweepInterval, [self] {
      if (auto s = self.lock()) s->Tick();
    });
  }
  // Checking stopped under mu means a Stop that gets the lock first prevents the re-arm, and a
  // Stop that gets it second stops the timer just armed.
  void Tick() {
    std::lock_guard lock(mu);
    if (stopped) return;
    cache->Sweep(clock.Now());
    Arm();
  }
  void Stop() {
    std::lock_guard lock(mu);
    stopped = true;
    timer.Stop();
  }

  clockx::Clock& clock;
  std::shared_ptr<Cache> cache;
  std::mutex mu;  // guards stopped and timer
  bool stopped = false;
  clockx::Timer timer;
};

// openBatch_ is never null: seal and commitOpenBatch each replace it with a fresh batch, so
// takeTouched always has one to hand out.
userDB::userDB(std::unique_ptr<kvstore::Store> db, clockx::Clock& clock)
    : db_(std::move(db)),
      clock_(clock),
      cache_(std::make_shared<Cache>()),
      openBatch_(std::make_shared<Batch>()) {}

// Runs in order: create the buckets, count leftover child entries, make sure the root exists,
// commit any write that needed, then start the sweeper. Any failure closes the store and returns
// the error wrapped with the path.
errorx::Result<std::unique_ptr<userDB>> userDB::Open(const std::string& dbPath,
                                                     clockx::Clock& clock) {
  auto store = kvstore::Store::Open(dbPath, kvstore::OpenOptions{.clock = &clock});
  if (!store) return errorx::Fail(errorx::Wrap("error opening database " + dbPath, store.error()));
  std::unique_ptr<userDB> db(new userDB(std::move(*store), clock));
  auto fail = [&](const errorx::Error& err) -> errorx::Result<std::unique_ptr<userDB>> {
    (void)db->db_->Close();
    return errorx::Fail(errorx::Wrap("error opening database " + dbPath, err));
  };

  auto buckets = db->db_->Update([](kvstore::Tx& tx) -> errorx::Result<void> {
    for (auto name : {kBucketFS, kBucketMeta, kBucketChildren}) {
      if (auto r = tx.CreateBucketIfNotExists(name); !r) {
        return errorx::Fail(
            errorx::Wrap("failed to create bucket " + std::string(name) + ": %w", r.error()));
      }
    }
    return {};
  });
  if (!buckets) return fail(buckets.error());

  // Child entries are left only by a process that ended without Close; count them so that
  // reading their folders applies them.
  auto counted = db->db_->View([&](kvstore::Tx& tx) {
    // Removal entries, which have empty values, are counted too, because they must also be
    // applied; a key whose first 16 bytes do not parse as a UUID is skipped.
    return tx.ForEach(kBucketChildren, [&](std::string_view key, std::string_view) {
      auto parent = model::UUID::FromKey(key.substr(0, 16));
      if (parent) ++db->entriesInFile_[*parent];
      return errorx::Result<void>();
    });
  });
  if (!counted) return fail(counted.error());

  std::shared_ptr<Batch> batch;
  {
    std::unique_lock lock(db->lck_);
    // For "/", resolve only reads the root record; the root is created with the nil UUID only when
    // that read answers ErrFsItemNotFound.
    auto root = db->resolve("/", true).item;
    if (!root && errorx::Is(root.error(), idb::ErrFsItemNotFound)) {
      model::FileSystemItem item;
      item.Dir = true;
      // An empty ItemPtr marks success without an item; only a failed creation turns root back
      // into an error, which is checked just below.
      root = ItemPtr();
      if (auto created = db->createLocked("/", item); !created) {
        root = errorx::Fail(created.error());
      }
    }
    if (!root) return fail(root.error());
    // The batch is taken under lck_ but waited for outside it, because the commit takes lck_
    // itself.
    batch = db->takeTouched();
  }
  if (batch) {
    if (auto written = db->waitCommitted(batch); !written) return fail(written.error());
  }
  // The sweeper is armed under mu, as Arm requires.
  db->stopCache_ = std::make_shared<Sweeper>(clock, db->cache_);
  {
    std::lock_guard lock(db->stopCache_->mu);
    db->stopCache_->Arm();
  }
  return db;
}

// Close is idempotent through closed_, so after an explicit Close this does nothing.
userDB::~userDB() {
  (void)Close();
}

// Operations call this while holding life_ shared, and Close sets closed_ while holding life_
// exclusively, so an operation either runs entirely before Close or finds the database closed.
errorx::Result<void> userDB::checkOpen() const {
  if (closed_.load()) {
    return errorx::Fail(errorx::WrapAs(idb::ErrDatabaseNotOpen,
                                       errorx::New("database " + db_->Path() + " is closed")));
  }
  return {};
}

errorx::Result<void> userDB::Close() {
  // Every operation holds life_ until its change is committed, so this waits for them all.
  std::unique_lock life(life_);
  // A second Close returns success without touching the store again.
  if (closed_.exchange(true)) return {};
  errorx::Result<void> result;
  {
    std::unique_lock lock(lck_);
    // Operations wait for their own batches, so nothing is normally left open here.
    if (auto batch = open_.empty() ? nullptr : openBatch_) {
      // lck_ is released around the wait because commitOpenBatch takes it.
      lock.unlock();
      result = waitCommitted(batch);
      lock.lock();
    }
    // Folding writes every folder that has entries in the file as a whole record, so after a clean
    // close the next Open counts entries only for folders whose record was not found.
    if (result) result = foldAllEntries();
    if (!result) {
      logx::Error("Error writing item records at close", logx::Err(result.error()));
    }
  }
  // The store is closed even after a write error, and the first error is the one returned.
  if (auto closed = db_->Close(); !closed && result) result = closed;
  if (stopCache_) stopCache_->Stop();
  return result;
}

// ---- records ----

errorx::Result<void> userDB::readChildEntries(kvstore::Tx& tx, const model::UUID& id,
                                              model::FileSystemItem& item) {
  // Entries are visited in key order and each overrides the decoded record. Example: a record
  // listing a and b, with an empty entry for b and an entry c→id, ends up listing a and c.
  return tx.ForEachPrefix(
      kBucketChildren, id.Key(),
      [&](std::string_view key, std::string_view value) -> errorx::Result<void> {
        const std::string name(key.substr(16));
        if (value.empty()) {
          item.Children.erase(name);
          return {};
        }
        auto child = model::UUID::FromKey(value);
        if (!child) return errorx::Fail(child.error());
        item.Children[name] = model::FileSystemItemChild{*child};
        return {};
      });
}

// readRecords uses this to skip IDs that readRecord would answer without going to the file.
bool userDB::inMemory(const model::UUID& id) const {
  return cache_->Get(id) != nullptr || open_.contains(id) || writing_.contains(id);
}

// Lets folders that have no counted entries skip the prefix scan on every read.
bool userDB::hasEntriesInFile(const model::UUID& id) const {
  const auto entries = entriesInFile_.find(id);
  return entries != entriesInFile_.end() && entries->second > 0;
}

// Searches from newest to oldest: the cache, then unsealed changes (open_), then changes being
// written (writing_), then the file. A null item in open_ or writing_ is a pending deletion,
// answered as not found.
errorx::Result<ItemPtr> userDB::readRecord(const model::UUID& id) {
  if (auto cached = cache_->Get(id)) return cached;
  // A record changed in memory but not yet in the file is served from memory; a deleted one
  // is not found.
  if (auto it = open_.find(id); it != open_.end()) {
    if (!it->second.item) return errorx::Fail(idb::ErrFsItemNotFound);
    return it->second.item;
  }
  if (auto it = writing_.find(id); it != writing_.end()) {
    if (!it->second) return errorx::Fail(idb::ErrFsItemNotFound);
    return it->second;
  }
  errorx::Result<ItemPtr> result = errorx::Fail(idb::ErrFsItemNotFound);
  auto read = db_->View([&](kvstore::Tx& tx) -> errorx::Result<void> {
    auto v = tx.Get(kBucketFS, id.Key());
    if (!v) return errorx::Fail(v.error());
    if (!*v) return {};
    auto decoded = model::JSONToFileSystemItem(**v);
    // A record that does not decode fails this lookup but not the transaction, and it is not
    // cached, so each later read tries the file again.
    if (!decoded) {
      result = errorx::Fail(decoded.error());
      return {};
    }
    if (hasEntriesInFile(id)) ERRORX_TRY(readChildEntries(tx, id, *decoded));
    result = std::make_shared<model::FileSystemItem>(std::move(*decoded));
    return {};
  });
  if (!read) return errorx::Fail(read.error());
  // Counts lookups that reached the file, found or not.
  storeReads_.fetch_add(1, std::memory_order_relaxed);
  if (result) cache_->Put(id, *result, clock_.Now() + kCacheLifetime);
  return result;
}

// Loads into the cache, in one read transaction, every requested record that is not already in
// memory. Records that are missing or do not decode are skipped here and left for readRecord to
// report.
errorx::Result<void> userDB::readRecords(const std::vector<model::UUID>& ids) {
  std::vector<model::UUID> wanted;
  for (const auto& id : ids) {
    if (!inMemory(id)) wanted.push_back(id);
  }
  if (wanted.empty()) return {};
  std::vector<std::pair<model::UUID, ItemPtr>> found;
  found.reserve(wanted.size());
  auto read = db_->View([&](kvstore::Tx& tx) -> errorx::Result<void> {
    for (const auto& id : wanted) {
      auto v = tx.Get(kBucketFS, id.Key());
      if (!v) return errorx::Fail(v.error());
      if (!*v) continue;
      auto decoded = model::JSONToFileSystemItem(**v);
      if (!decoded) continue;
      if (hasEntriesInFile(id)) ERRORX_TRY(readChildEntries(tx, id, *decoded));
      found.emplace_back(id, std::make_shared<model::FileSystemItem>(std::move(*decoded)));
    }
    return {};
  });
  if (!read) return errorx::Fail(read.error());
  storeReads_.fetch_add(wanted.size(), std::memory_order_relaxed);
  const auto expireAt = clock_.Now() + kCacheLifetime;
  for (auto& [id, item] : found) cache_->Put(id, std::move(item), expireAt);
  return {};
}

// A whole write replaces any pending per-name entries. The record goes into the cache so readers
// see it before the commit, and touched_ tells takeTouched there is something to wait for.
void userDB::changedWhole(const ItemPtr& item) {
  auto& change = open_[item->ID];
  change.item = item;
  change.whole = true;
  change.entries.clear();
  cache_->Put(item->ID, item, clock_.Now() + kCacheLifetime);
  touched_ = true;
}

// Names are kept in a set, so changing one child twice in a batch writes a single entry; while a
// whole write is pending, no names are kept.
void userDB::changedEntry(const ItemPtr& parent, std::string_view name) {
  auto& change = open_[parent->ID];
  change.item = parent;
  if (!change.whole) change.entries.emplace(name);
  cache_->Put(parent->ID, parent, clock_.Now() + kCacheLifetime);
  touched_ = true;
}

// The null item makes readRecord answer not found and makes seal issue a delete; the cache entry
// is dropped so it cannot serve the old record.
void userDB::deleted(const model::UUID& id) {
  auto& change = open_[id];
  change.item = nullptr;
  change.whole = true;
  change.entries.clear();
  cache_->Erase(id);
  touched_ = true;
}

// Returns null when the operation changed nothing, so pure reads never wait; otherwise returns the
// open batch, which the caller waits for after releasing lck_.
std::shared_ptr<userDB::Batch> userDB::takeTouched() {
  if (!std::exchange(touched_, false)) return nullptr;
  if (joinedHook_) joinedHook_();
  return openBatch_;
}

// ---- group commit ----

userDB::Sealed userDB::seal() {
  // Runs under lck_. Changes made after this point go to a fresh batch, while this batch's changes
  // move to writing_ for readers until the write ends. A null item becomes a delete, and a whole
  // change or a folder past foldEntries becomes a full record. Otherwise each changed name becomes
  // an entry, empty when the child was removed. Example: a folder with 2 entries in the file and 3
  // changed names will count 5.
  Sealed sealed;
  sealed.batch = std::exchange(openBatch_, std::make_shared<Batch>());
  writing_.clear();
  for (auto& [id, change] : open_) {
    writing_.emplace(id, change.item);
    const auto known = entriesInFile_.find(id);
    const std::size_t inFile = known == entriesInFile_.end() ? 0 : known->second;
    if (!change.item) {
      sealed.deletes.push_back(id.Key());
    } else if (change.whole ||
               foldEntries(change.item->Children.size(), inFile + change.entries.size())) {
      sealed.puts.emplace_back(id.Key(), change.item->JSONEncode());
    } else {
      for (const auto& name : change.entries) {
        const auto entry = change.item->Children.find(name);
        sealed.entries.emplace_back(entryKey(id, name), entry == change.item->Children.end()
                                                            ? std::string()
                                                            : entry->second.ID.Key());
      }
      sealed.entriesAfter[id] = inFile + change.entries.size();
      continue;
    }
    // A full write or a delete makes the folder's earlier entries stale, so their prefix is
    // cleared and the folder's count drops to 0.
    if (inFile > 0) {
      sealed.clearedEntries.push_back(id.Key());
      sealed.entriesAfter[id] = 0;
    }
  }
  open_.clear();
  return sealed;
}

// Sealing holds lck_ only briefly and the disk write runs without it, so readers and new
// operations continue meanwhile. Returns the batch open after this commit, so waitCommitted can
// hand it the committer's role.
std::shared_ptr<userDB::Batch> userDB::commitOpenBatch() {
  Sealed sealed;
  {
    std::unique_lock lock(lck_);
    sealed = seal();
  }
  if (beforeWriteHook_) beforeWriteHook_();
  errorx::Result<void> written;
  // A batch with nothing to write opens no transaction, yet its waiters are still released below.
  if (!sealed.puts.empty() || !sealed.deletes.empty() || !sealed.entries.empty() ||
      !sealed.clearedEntries.empty()) {
    written = db_->Update([&](kvstore::Tx& tx) -> errorx::Result<void> {
      // All four kinds of change go into one transaction, so the file holds either all of a batch
      // or none of it.
      for (const auto& key : sealed.clearedEntries) {
        ERRORX_TRY(tx.DeletePrefix(kBucketChildren, key));
      }
      for (const auto& [key, value] : sealed.puts) ERRORX_TRY(tx.Put(kBucketFS, key, value));
      for (const auto& key : sealed.deletes) ERRORX_TRY(tx.Delete(kBucketFS, key));
      for (const auto& [key, value] : sealed.entries) {
        ERRORX_TRY(tx.Put(kBucketChildren, key, value));
      }
      return {};
    });
  }
  std::shared_ptr<Batch> builtOnFailure;
  std::shared_ptr<Batch> next;
  {
    std::unique_lock lock(lck_);
    // On success the file now holds these changes; on failure, readers must go back to the file
    // anyway.
    writing_.clear();
    if (written) {
      for (const auto& [id, count] : sealed.entriesAfter) {
        if (count == 0) {
          entriesInFile_.erase(id);
        } else {
          entriesInFile_[id] = count;
        }
      }
    } else {
      // Memory is ahead of the file by this batch and by the open one made on top of it: drop
      // both, so that what is read next comes from the file.
      logx::Error("Error writing item records", logx::Err(written.error()));
      open_.clear();
      cache_->Clear();
      // The replaced open batch is failed with the same error, because its operations' changes
      // were just discarded.
      builtOnFailure = std::exchange(openBatch_, std::make_shared<Batch>());
    }
    next = openBatch_;
  }
  // Results are published under commitMu_, the mutex the waiters sleep on, so no wake-up is lost.
  std::lock_guard lock(commitMu_);
  sealed.batch->done = true;
  if (!written) sealed.batch->err = written.error();
  sealed.batch->cond.notify_all();
  if (builtOnFailure) {
    builtOnFailure->done = true;
    builtOnFailure->err = written.error();
    builtOnFailure->cond.notify_all();
  }
  return next;
}

// A waiter sleeps on its batch while a commit is running and otherwise becomes the committer
// itself. It returns the error stored in the batch, which is the write error of the transaction
// that carried it.
errorx::Result<void> userDB::waitCommitted(const std::shared_ptr<Batch>& batch) {
  std::unique_lock lock(commitMu_);
  while (!batch->done) {
    if (committing_) {
      batch->cond.wait(lock);
      continue;
    }
    // No one is writing, so this thread's batch is the open one: write it. Then hand the role
    // to one waiter of the batch that opened meanwhile; waking only that one (and each
    // batch's own waiters when it is done) keeps eighty waiting callers from all waking at
    // every commit.
    committing_ = true;
    lock.unlock();
    auto next = commitOpenBatch();
    lock.lock();
    committing_ = false;
    // Wakes one waiter of the next batch to take the role. If that batch has no waiter yet, its
    // operation's own later call finds committing_ false and commits it.
    next->cond.notify_one();
  }
  if (batch->err) return errorx::Fail(batch->err);
  return {};
}

// Close calls this under lck_ after the last batch. readRecord lays each folder's entries over its
// record, so the whole record written here already includes them. Each put and its prefix delete
// share one transaction, and entriesInFile_ is cleared only when that transaction commits.
errorx::Result<void> userDB::foldAllEntries() {
  if (entriesInFile_.empty()) return {};
  std::vector<std::pair<std::string, std::string>> puts;
  for (const auto& [id, count] : entriesInFile_) {
    auto record = readRecord(id);
    if (!record) {
      // A folder deleted outside this program, or one that does not decode: its entries stay
      // for the next open to count.
      if (errorx::Is(record.error(), idb::ErrFsItemNotFound)) continue;
      return errorx::Fail(record.error());
    }
    puts.emplace_back(id.Key(), (*record)->JSONEncode());
  }
  auto written = db_->Update([&](kvstore::Tx& tx) -> errorx::Result<void> {
    for (const auto& [key, value] : puts) {
      ERRORX_TRY(tx.Put(kBucketFS, key, value));
      ERRORX_TRY(tx.DeletePrefix(kBucketChildren, key));
    }
    return {};
  });
  if (!written) return written;
  entriesInFile_.clear();
  return {};
}

// ---- tree ----

userDB::Resolved userDB::resolve(std::string_view path, bool repair,
                                 std::vector<model::UUID>* chain) {
  // Walks from the nil-UUID root one name at a time, so "/a/b.txt" reads the root, then a, then
  // b.txt; the leading slash is optional. When chain is given, it receives the ID of every record
  // read, root first. A repair edits the shared parent object in place, so it needs lck_ held
  // exclusively; without repair, a dangling entry is reported through needsRepair.
  auto current = readRecord(model::UUID{});
  if (chain != nullptr) chain->push_back(model::UUID{});
  // A failed root read, or the path "/", ends the walk at the root.
  if (!current || path == "/") return {std::move(current)};
  std::size_t pos = path.starts_with('/') ? 1 : 0;
  for (;;) {
    const auto slash = path.find('/', pos);
    const auto name =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    ItemPtr parent = *current;
    auto entry = parent->Children.find(name);
    if (entry == parent->Children.end()) return {errorx::Fail(idb::ErrFsItemNotFound)};
    auto child = readRecord(entry->second.ID);
    if (!child) {
      if (!errorx::Is(child.error(), idb::ErrFsItemNotFound)) return {std::move(child)};
      // The entry points to a record that is gone: drop it so the next lookup finds nothing.
      if (!repair) return {errorx::Fail(idb::ErrFsItemNotFound), true};
      const std::string lost(name);
      parent->Children.erase(entry);
      changedEntry(parent, lost);
      logx::Warn("Removed dangling item entry", logx::String("relative_path", path));
      return {errorx::Fail(idb::ErrFsItemNotFound)};
    }
    current = std::move(child);
    if (chain != nullptr) chain->push_back(entry->second.ID);
    if (slash == std::string_view::npos) return {std::move(current)};
    pos = slash + 1;
  }
}

// Tries first under the shared lock. Only a dangling entry makes it take the exclusive lock and
// resolve again, because the tree may change between the two locks.
errorx::Result<model::FileSystemItem> userDB::GetFileSystemItem(std::string_view path) {
  std::shared_lock life(life_);
  ERRORX_TRY(checkOpen());
  {
    std::shared_lock lock(lck_);
    auto r = resolve(path, false);
    if (r.item) return (*r.item)->Clone();
    if (!r.needsRepair) return errorx::Fail(r.item.error());
  }
  // A repair writes, which needs the exclusive lock; resolve again under it.
  std::shared_ptr<Batch> batch;
  errorx::Result<model::FileSystemItem> result;
  {
    std::unique_lock lock(lck_);
    auto r = resolve(path, true);
    if (r.item) {
      result = (*r.item)->Clone();
    } else {
      result = errorx::Fail(r.item.error());
    }
    batch = takeTouched();
  }
  if (batch) ERRORX_TRY(waitCommitted(batch));
  return result;
}

// Reads under the shared lock with repair off, prefetching all children in one transaction and
// then taking each from memory. A child whose record is missing or does not decode is left out of
// the result rather than failing it. Clones are returned, so callers never hold the shared record
// objects.
errorx::Result<idb::FolderWithChildren> userDB::GetFolderWithChildren(std::string_view path) {
  std::shared_lock life(life_);
  ERRORX_TRY(checkOpen());
  std::shared_lock lock(lck_);
  auto r = resolve(path, false);
  if (!r.item) return errorx::Fail(r.item.error());
  const ItemPtr folder = *r.item;
  std::vector<model::UUID> ids;
  ids.reserve(folder->Children.size());
  for (const auto& [name, child] : folder->Children) ids.push_back(child.ID);
  ERRORX_TRY(readRecords(ids));
  idb::FolderWithChildren out;
  out.Children.reserve(folder->Children.size());
  for (const auto& [name, child] : folder->Children) {
    if (auto record = readRecord(child.ID)) out.Children.emplace(name, (*record)->Clone());
  }
  out.Folder = folder->Clone();
  return out;
}

errorx::Result<void> userDB::CreateFileSystemItem(std::string_view path,
                                                  model::FileSystemItem item) {
  std::shared_lock life(life_);
  ERRORX_TRY(checkOpen());
  std::shared_ptr<Batch> batch;
  errorx::Result<void> result;
  {
    std::unique_lock lock(lck_);
    result = createLocked(path, std::move(item));
    batch = takeTouched();
  }
  if (batch) ERRORX_TRY(waitCommitted(batch));
  return result;
}

// All items share one batch and one commit, and results[i] holds no error for a success. If the
// commit fails, those successes take the write error, because their changes never reached the
// file.
std::vector<errorx::Error> userDB::CreateFileSystemItems(
    std::span<const idb::FileSystemItemCreation> items) {
  std::vector<errorx::Error> results(items.size());
  std::shared_lock life(life_);
  if (auto open = checkOpen(); !open) {
    std::fill(results.begin(), results.end(), open.error());
    return results;
  }
  std::shared_ptr<Batch> batch;
  {
    std::unique_lock lock(lck_);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto r = createLocked(items[i].Path, items[i].Item); !r) results[i] = r.error();
    }
    batch = takeTouched();
  }
  if (!batch) return results;
  if (auto written = waitCommitted(batch); !written) {
    for (auto& r : results) {
      if (!r) r = written.error();
    }
  }
  return results;
}

// Needs lck_ held exclusively, and the path must not resolve yet. The root always gets the nil
// UUID, and a folder's time and size are reset whatever the caller passed. A missing parent fails
// the creation before anything is recorded. Otherwise the parent's shared object gains the entry
// in place, and both the parent entry and the whole new record join the batch.
errorx::Result<void> userDB::createLocked(std::string_view path, model::FileSystemItem item) {
  auto existing = resolve(path, true).item;
  if (existing) return errorx::Fail(idb::ErrFsItemAlreadyExists);
  if (!errorx::Is(existing.error(), idb::ErrFsItemNotFound)) return errorx::Fail(existing.error());

  const bool isRoot = path == "/";
  model::UUID id;
  if (!isRoot) {
    auto fresh = model::UUID::New();
    if (!fresh) return errorx::Fail(fresh.error());
    id = *fresh;
  }
  item.ID = id;
  if (item.Dir) {
    item.ModifiedAt = model::Timestamp();
    item.Size = 0;
  } else {
    item.SetModifiedAt(item.ModifiedAt);
  }
  auto record = std::make_shared<model::FileSystemItem>(std::move(item));
  if (isRoot) {
    changedWhole(record);
    return {};
  }

  auto parent = resolve(parentOf(path), true).item;
  if (!parent) return errorx::Fail(parent.error());
  const std::string name(baseOf(path));
  (*parent)->Children[name] = model::FileSystemItemChild{id};
  changedEntry(*parent, name);
  changedWhole(record);
  return {};
}

// Returns false when the update changes nothing, so no write follows. Descendants are marked only
// when the item newly awaits remote deletion or stops being a folder.
errorx::Result<bool> userDB::applyUpdate(model::FileSystemItem& item,
                                         idb::FileSystemItemUpdate update) {
  bool propagate = false;
  if (!applyFields(item, std::move(update), propagate)) return false;
  if (propagate) ERRORX_TRY(markDescendantsAwaitingDeletion(item));
  return true;
}

// Fields equal to the item's own are dropped first, so an update that changes nothing returns
// false. A folder, current or resulting, always gets a zero time and size. Later steps override
// Commited: a changed time or size, or a folder turned into a file, sets CommitedNo after the
// requested flag. Example: a file of size 3 updated to size 5 and the same etag keeps only Size
// and ends CommitedNo.
bool userDB::applyFields(model::FileSystemItem& item, idb::FileSystemItemUpdate update,
                         bool& propagate) {
  if (update.Dir.value_or(item.Dir)) {
    update.ModifiedAt = model::Timestamp();
    update.Size = 0;
  }
  if (update.Commited && *update.Commited == item.Commited) update.Commited.reset();
  if (update.Dir && *update.Dir == item.Dir) update.Dir.reset();
  if (update.Etag && *update.Etag == item.Etag) update.Etag.reset();
  if (update.ModifiedAt && item.IsSameModifiedAt(*update.ModifiedAt)) update.ModifiedAt.reset();
  if (update.Size && *update.Size == item.Size) update.Size.reset();
  if (!update.Commited && !update.Dir && !update.Etag && !update.ModifiedAt && !update.Size) {
    return false;
  }

  propagate = false;
  if (update.Commited) {
    item.Commited = *update.Commited;
    propagate = item.Commited == CommitedFlag::CommitedAwaitingRemoteDeletion;
  }
  if (update.ModifiedAt) {
    item.SetModifiedAt(*update.ModifiedAt);
    item.Commited = CommitedFlag::CommitedNo;
  }
  if (update.Size) {
    item.Size = *update.Size;
    item.Commited = CommitedFlag::CommitedNo;
  }
  if (update.Dir) {
    if (item.Dir && !*update.Dir) {
      item.Commited = CommitedFlag::CommitedNo;
      propagate = true;
    }
    item.Dir = *update.Dir;
    if (item.Dir) {
      item.ModifiedAt = model::Timestamp();
      item.Size = 0;
    }
  }
  if (update.Etag) item.Etag = *update.Etag;
  return true;
}

errorx::Result<void> userDB::markDescendantsAwaitingDeletion(model::FileSystemItem& top) {
  // Folder by folder with a list of its own, not by recursion: a tree may be nested deeper than
  // any thread's stack allows. A descendant already awaiting deletion stops the marking there,
  // as its own subtree was marked with it. Each marked copy is recorded before its children
  // are visited; dropping a lost child's entry afterwards changes that same recorded copy.
  std::vector<model::FileSystemItem*> pending{&top};
  std::vector<ItemPtr> marked;  // keeps every pending copy alive, whatever replaces it
  while (!pending.empty()) {
    model::FileSystemItem& item = *pending.back();
    pending.pop_back();
    for (auto entry = item.Children.begin(); entry != item.Children.end();) {
      auto child = readRecord(entry->second.ID);
      if (!child) {
        if (!errorx::Is(child.error(), idb::ErrFsItemNotFound)) return errorx::Fail(child.error());
        entry = item.Children.erase(entry);
        continue;
      }
      // The shared record is cloned, not edited, so readers keep the old copy until changedWhole
      // replaces it.
      auto copy = std::make_shared<model::FileSystemItem>((*child)->Clone());
      bool propagate = false;
      if (applyFields(*copy, {.Commited = CommitedFlag::CommitedAwaitingRemoteDeletion},
                      propagate)) {
        changedWhole(copy);
        marked.push_back(copy);
        if (propagate) pending.push_back(copy.get());
      }
      ++entry;
    }
  }
  return {};
}

// The record found is cloned so the shared object stays as it was when nothing changes. An update
// that changes nothing still returns the current item, and no write follows.
errorx::Result<model::FileSystemItem> userDB::updateLocked(
    std::string_view path, const idb::FileSystemItemUpdate& update) {
  auto found = resolve(path, true).item;
  if (!found) return errorx::Fail(found.error());
  auto copy = std::make_shared<model::FileSystemItem>((*found)->Clone());
  auto changed = applyUpdate(*copy, update);
  if (!changed) return errorx::Fail(changed.error());
  if (*changed) changedWhole(copy);
  return copy->Clone();
}

errorx::Result<model::FileSystemItem> userDB::UpdateFileSystemItem(
    std::string_view path, const idb::FileSystemItemUpdate& update) {
  std::shared_lock life(life_);
  ERRORX_TRY(checkOpen());
  std::shared_ptr<Batch> batch;
  errorx::Result<model::FileSystemItem> result;
  {
    std::unique_lock lock(lck_);
    result = updateLocked(path, update);
    batch = takeTouched();
  }
  if (batch) ERRORX_TRY(waitCommitted(batch));
  return result;
}

// Gathers the whole subtree first, then removes the parent's entry and deletes every gathered
// record, all in one batch. A missing record ends the walk without failing the delete; any other
// read error fails the delete before anything changes.
errorx::Result<void> userDB::DeleteFileSystemItem(std::string_view path) {
  std::shared_lock life(life_);
  ERRORX_TRY(checkOpen());
  std::shared_ptr<Batch> batch;
  errorx::Result<void> result;
  {
    std::unique_lock lock(lck_);
    result = [&]() -> errorx::Result<void> {
      auto parent = resolve(parentOf(path), true).item;
      if (!parent) return errorx::Fail(parent.error());
      auto entry = (*parent)->Children.find(baseOf(path));
      if (entry == (*parent)->Children.end()) return errorx::Fail(idb::ErrFsItemNotFound);

      // Gather the subtree depth first; a missing record ends the walk there, and what was not
      // reached stays unreferenced in the file.
      std::vector<model::UUID> doomed;
      std::vector<model::UUID> stack{entry->second.ID};
      errorx::Error walkErr;
      while (!stack.empty()) {
        const auto id = stack.back();
        stack.pop_back();
        auto record = readRecord(id);
        if (!record) {
          walkErr = record.error();
          break;
        }
        for (const auto& [name, child] : (*record)->Children) stack.push_back(child.ID);
        doomed.push_back(id);
      }
      if (walkErr && !errorx::Is(walkErr, idb::ErrFsItemNotFound)) return errorx::Fail(walkErr);

      const std::string name(entry->first);
      (*parent)->Children.erase(entry);
      changedEntry(*parent, name);
      for (const auto& id : doomed) deleted(id);
      return {};
    }();
    batch = takeTouched();
  }
  if (batch) ERRORX_TRY(waitCommitted(batch));
  return result;
}

// Cycle check example: moving "/a" to "/a/b/c" resolves the new parent "/a/b" with the chain
// [root, a, b]; a's ID is in that chain, so the move is refused.
errorx::Result<void> userDB::moveLocked(std::string_view from, std::string_view to) {
  auto item = resolve(from, true).item;
  if (!item) return errorx::Fail(item.error());
  const model::UUID id = (*item)->ID;

  // The target must be free (or the item itself) and must not lie inside the item: an entry
  // replaced by the move would orphan its record, and a folder inside itself makes a cycle.
  auto target = resolve(to, true).item;
  // A target with the item's own ID is the item itself, as when from and to name the same path.
  if (target && (*target)->ID != id) return errorx::Fail(idb::ErrFsItemAlreadyExists);
  if (!target && !errorx::Is(target.error(), idb::ErrFsItemNotFound)) {
    return errorx::Fail(target.error());
  }
  // The root is no folder's child and every other path lies inside it.
  if (id.IsNil())
    return target ? errorx::Result<void>() : errorx::Fail(idb::ErrFsItemMoveIntoItself);
  auto oldParent = resolve(parentOf(from), true).item;
  if (!oldParent) return errorx::Fail(oldParent.error());
  std::vector<model::UUID> chain;
  auto newParent = resolve(parentOf(to), true, &chain).item;
  if (!newParent) return errorx::Fail(newParent.error());
  if (std::find(chain.begin(), chain.end(), id) != chain.end()) {
    return errorx::Fail(idb::ErrFsItemMoveIntoItself);
  }
  // One record object per folder, even if the cache let go of it between the two lookups.
  const bool sameFolder = (*newParent)->ID == (*oldParent)->ID;
  // When both lie in the same folder, using the old parent's object for both edits makes the
  // insert and the erase apply to one record.
  ItemPtr destination = sameFolder ? *oldParent : *newParent;

  const std::string newName(baseOf(to));
  const std::string oldName(baseOf(from));
  (*item)->Name = newName;
  changedWhole(*item);
  destination->Children[newName] = model::FileSystemItemChild{id};
  changedEntry(destination, newName);
  // Moving an item onto its own path leaves its entry in place.
  if (!sameFolder || newName != oldName) {
    (*oldParent)->Children.erase(oldName);
    changedEntry(*oldParent, oldName);
  }
  return {};
}

errorx::Result<void> userDB::MoveItem(std::string_view from, std::string_view to,
                                      idb::MoveItemFlags flags) {
  std::shared_lock life(life_);
  ERRORX_TRY(checkOpen());
  std::shared_ptr<Batch> batch;
  errorx::Result<void> result;
  {
    std::unique_lock lock(lck_);
    // With this flag the call is an update, not a move: to is ignored, and the item and its
    // descendants are marked awaiting remote deletion.
    if (flags == idb::MoveItemFlags::MoveItemMarkAwaitingRemoteDeletion) {
      auto r = updateLocked(from, {.Commited = CommitedFlag::CommitedAwaitingRemoteDeletion});
      if (!r) result = errorx::Fail(r.error());
    } else {
      result = moveLocked(from, to);
    }
    batch = takeTouched();
  }
  if (batch) ERRORX_TRY(waitCommitted(batch));
  return result;
}

// ---- settings ----

errorx::Result<std::string> userDB::GetUserStoragePath() {
  // The settings methods read and write bucket "meta" directly, each in its own transaction,
  // outside lck_, life_ and the batches. An absent or empty value reads as idb::ErrNotFound.
  ERRORX_TRY(checkOpen());
  std::optional<std::string> value;
  auto read = db_->View([&](kvstore::Tx& tx) -> errorx::Result<void> {
    auto v = tx.Get(kBucketMeta, kKeyStoragePath);
    if (!v) return errorx::Fail(v.error());
    value = std::move(*v);
    return {};
  });
  if (!read) return errorx::Fail(read.error());
  if (!value || value->empty()) return errorx::Fail(idb::ErrNotFound);
  return *value;
}

errorx::Result<void> userDB::SetUserStoragePath(std::string_view path) {
  ERRORX_TRY(checkOpen());
  return db_->Update([&](kvstore::Tx& tx) { return tx.Put(kBucketMeta, kKeyStoragePath, path); });
}

errorx::Result<bool> userDB::UserOptionHomeItemsPinnedByDefaultIs() {
  ERRORX_TRY(checkOpen());
  std::optional<std::string> value;
  auto read = db_->View([&](kvstore::Tx& tx) -> errorx::Result<void> {
    auto v = tx.Get(kBucketMeta, kKeyHomePinned);
    if (!v) return errorx::Fail(v.error());
    value = std::move(*v);
    return {};
  });
  if (!read) return errorx::Fail(read.error());
  if (!value || value->empty()) return errorx::Fail(idb::ErrNotFound);
  return (*value)[0] != 0;
}

errorx::Result<void> userDB::UserOptionHomeItemsPinnedByDefaultSet(bool flag) {
  ERRORX_TRY(checkOpen());
  const char byte = flag ? 1 : 0;
  return db_->Update([&](kvstore::Tx& tx) {
    return tx.Put(kBucketMeta, kKeyHomePinned, std::string_view(&byte, 1));
  });
}

}  // namespace itemdb
