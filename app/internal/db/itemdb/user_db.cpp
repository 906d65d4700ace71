#include "app/internal/db/itemdb/user_db.h"

#include <algorithm>
#include <unordered_set>

#include "x/logx/logx.h"

namespace itemdb {
namespace {

using treesync::CommitedFlag;

constexpr std::string_view kKeyStoragePath = "user_storage_path";
constexpr std::string_view kKeyHomePinned = "user_option_home_items_pinned_by_default";

// A deferred parent write waits at least this long for more children, and at most kMaxDelay.
// Between the two, the wait grows with the cost of the last write so that rewriting a large
// folder record takes a bounded share of the time.
constexpr clockx::Duration kMinFlushDelay = std::chrono::milliseconds(5);
constexpr clockx::Duration kMaxFlushDelay = std::chrono::seconds(1);
constexpr int kFlushCostFactor = 4;
// After a failed deferred write.
constexpr clockx::Duration kFlushRetryDelay = std::chrono::seconds(1);

std::string_view parentOf(std::string_view path) {
  const auto i = path.rfind('/');
  if (i == std::string_view::npos || i == 0) return "/";
  return path.substr(0, i);
}

std::string_view baseOf(std::string_view path) {
  const auto i = path.rfind('/');
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

}  // namespace

// The cache expiry task: a clock callback that sweeps and re-arms itself until stopped. It holds
// the cache, not the database, so a sweep that races with Close touches nothing freed.
struct userDB::Sweeper : std::enable_shared_from_this<Sweeper> {
  Sweeper(clockx::Clock& c, std::shared_ptr<Cache> ca) : clock(c), cache(std::move(ca)) {}

  void Arm() {
    std::weak_ptr<Sweeper> self = weak_from_this();
    timer = clock.AfterFunc(kCacheSweepInterval, [self] {
      if (auto s = self.lock()) s->Tick();
    });
  }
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

userDB::userDB(std::unique_ptr<kvstore::Store> db, clockx::Clock& clock)
    : db_(std::move(db)),
      clock_(clock),
      cache_(std::make_shared<Cache>()),
      flushDelay_(kMinFlushDelay),
      flushWake_(chanx::Chan<chanx::Unit>::Make(1)),
      flushStop_(chanx::Chan<chanx::Unit>::Make(0)) {}

errorx::Result<std::unique_ptr<userDB>> userDB::Open(const std::string& dbPath,
                                                     clockx::Clock& clock) {
  auto store = kvstore::Store::Open(dbPath, kvstore::OpenOptions{.clock = &clock});
  if (!store) return errorx::Fail(errorx::Wrap("error opening database " + dbPath, store.error()));
  std::unique_ptr<userDB> db(new userDB(std::move(*store), clock));

  auto buckets = db->db_->Update([](kvstore::Tx& tx) -> errorx::Result<void> {
    for (auto name : {kBucketFS, kBucketMeta}) {
      if (auto r = tx.CreateBucketIfNotExists(name); !r) {
        return errorx::Fail(
            errorx::Wrap("failed to create bucket " + std::string(name) + ": %w", r.error()));
      }
    }
    return {};
  });
  if (!buckets) {
    (void)db->db_->Close();
    return errorx::Fail(errorx::Wrap("error opening database " + dbPath, buckets.error()));
  }

  {
    std::unique_lock lock(db->lck_);
    auto root = db->resolve("/", true).item;
    if (!root && errorx::Is(root.error(), idb::ErrFsItemNotFound)) {
      model::FileSystemItem item;
      item.Dir = true;
      root = ItemPtr();
      if (auto created = db->createLocked("/", item); !created)
        root = errorx::Fail(created.error());
    }
    if (!root) {
      (void)db->db_->Close();
      return errorx::Fail(errorx::Wrap("error opening database " + dbPath, root.error()));
    }
  }
  db->startTasks();
  return db;
}

void userDB::startTasks() {
  stopCache_ = std::make_shared<Sweeper>(clock_, cache_);
  {
    std::lock_guard lock(stopCache_->mu);
    stopCache_->Arm();
  }
  flusher_ = std::thread([this] { flusherLoop(); });
}

userDB::~userDB() {
  (void)Close();
}

errorx::Result<void> userDB::checkOpen() const {
  if (closed_.load()) return errorx::Fail(errorx::New("database " + db_->Path() + " is closed"));
  return {};
}

errorx::Result<void> userDB::Close() {
  std::lock_guard closeLock(closeMu_);
  if (closed_.exchange(true)) return {};
  // Stop the deferred-write task first so the last write below is the only one.
  if (flusher_.joinable()) {
    flushStop_.Close();
    flusher_.join();
  }
  errorx::Result<void> result;
  {
    std::unique_lock lock(lck_);
    result = flushLocked();
    if (!result) {
      logx::Error("Error writing pending item records at close", logx::Err(result.error()));
    }
  }
  if (auto closed = db_->Close(); !closed && result) result = closed;
  if (stopCache_) stopCache_->Stop();
  return result;
}

// ---- records ----

errorx::Result<ItemPtr> userDB::readRecord(const model::UUID& id) {
  if (auto cached = cache_->Get(id)) return cached;
  if (auto it = dirty_.find(id); it != dirty_.end()) return it->second;
  std::optional<std::string> value;
  auto read = db_->View([&](kvstore::Tx& tx) -> errorx::Result<void> {
    auto v = tx.Get(kBucketFS, id.Key());
    if (!v) return errorx::Fail(v.error());
    value = std::move(*v);
    return {};
  });
  if (!read) return errorx::Fail(read.error());
  storeReads_.fetch_add(1, std::memory_order_relaxed);
  if (!value) return errorx::Fail(idb::ErrFsItemNotFound);
  auto decoded = model::JSONToFileSystemItem(*value);
  if (!decoded) return errorx::Fail(decoded.error());
  auto item = std::make_shared<model::FileSystemItem>(std::move(*decoded));
  cache_->Put(id, item, clock_.Now() + kCacheLifetime);
  return item;
}

errorx::Result<void> userDB::commit(const std::vector<ItemPtr>& puts,
                                    const std::vector<model::UUID>& deletes) {
  // Every write carries all pending records too, in the same transaction: the file then never
  // holds a parent entry whose record is still pending, and writes stay in the order they were
  // made.
  std::unordered_set<model::UUID, model::UUIDHash> superseded;
  for (const auto& item : puts) superseded.insert(item->ID);
  superseded.insert(deletes.begin(), deletes.end());
  auto written = db_->Update([&](kvstore::Tx& tx) -> errorx::Result<void> {
    for (const auto& [id, item] : dirty_) {
      if (!superseded.contains(id)) ERRORX_TRY(tx.Put(kBucketFS, id.Key(), item->JSONEncode()));
    }
    for (const auto& item : puts) ERRORX_TRY(tx.Put(kBucketFS, item->ID.Key(), item->JSONEncode()));
    for (const auto& id : deletes) ERRORX_TRY(tx.Delete(kBucketFS, id.Key()));
    return {};
  });
  if (!written) return written;
  dirty_.clear();
  const auto expireAt = clock_.Now() + kCacheLifetime;
  for (const auto& item : puts) cache_->Put(item->ID, item, expireAt);
  for (const auto& id : deletes) cache_->Erase(id);
  return {};
}

void userDB::deferStore(const ItemPtr& item) {
  const bool wasEmpty = dirty_.empty();
  dirty_[item->ID] = item;
  cache_->Put(item->ID, item, clock_.Now() + kCacheLifetime);
  if (wasEmpty) flushWake_.TrySend(chanx::Unit{});
}

errorx::Result<void> userDB::flushLocked() {
  if (dirty_.empty()) return {};
  const auto start = clock_.Now();
  ERRORX_TRY(commit({}, {}));
  const auto cost = clock_.Now() - start;
  flushDelay_ =
      std::clamp<clockx::Duration>(cost * kFlushCostFactor, kMinFlushDelay, kMaxFlushDelay);
  return {};
}

errorx::Result<void> userDB::FlushDeferred() {
  std::unique_lock lock(lck_);
  return flushLocked();
}

void userDB::flusherLoop() {
  for (;;) {
    if (chanx::Select({chanx::Recv(flushWake_), chanx::Recv(flushStop_)}) == 1) return;
    clockx::Duration delay;
    {
      std::shared_lock lock(lck_);
      delay = flushDelay_;
    }
    clockx::Timer timer = clock_.NewTimer(delay);
    const int fired = chanx::Select({chanx::Recv(timer.C()), chanx::Recv(flushStop_)});
    timer.Stop();
    if (fired == 1) return;
    std::unique_lock lock(lck_);
    if (auto r = flushLocked(); !r) {
      logx::Error("Error writing deferred item records, retrying", logx::Err(r.error()));
      flushDelay_ = kFlushRetryDelay;
      flushWake_.TrySend(chanx::Unit{});
    }
  }
}

// ---- tree ----

userDB::Resolved userDB::resolve(std::string_view path, bool repair) {
  auto current = readRecord(model::UUID{});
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
      parent->Children.erase(entry);
      if (auto stored = storeRecord(parent); !stored) return {errorx::Fail(stored.error())};
      logx::Warn("Removed dangling item entry", logx::String("relative_path", path));
      return {errorx::Fail(idb::ErrFsItemNotFound)};
    }
    current = std::move(child);
    if (slash == std::string_view::npos) return {std::move(current)};
    pos = slash + 1;
  }
}

errorx::Result<model::FileSystemItem> userDB::GetFileSystemItem(std::string_view path) {
  ERRORX_TRY(checkOpen());
  {
    std::shared_lock lock(lck_);
    auto r = resolve(path, false);
    if (r.item) return (*r.item)->Clone();
    if (!r.needsRepair) return errorx::Fail(r.item.error());
  }
  // A repair writes, which needs the exclusive lock; resolve again under it.
  std::unique_lock lock(lck_);
  auto r = resolve(path, true);
  if (!r.item) return errorx::Fail(r.item.error());
  return (*r.item)->Clone();
}

errorx::Result<void> userDB::CreateFileSystemItem(std::string_view path,
                                                  model::FileSystemItem item) {
  ERRORX_TRY(checkOpen());
  std::unique_lock lock(lck_);
  return createLocked(path, std::move(item));
}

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
  if (isRoot) return storeRecord(record);

  auto parent = resolve(parentOf(path), true).item;
  if (!parent) return errorx::Fail(parent.error());
  // Both records are written together a few milliseconds later (see deferStore).
  (*parent)->Children[std::string(baseOf(path))] = model::FileSystemItemChild{id};
  deferStore(record);
  deferStore(*parent);
  return {};
}

errorx::Result<bool> userDB::applyUpdate(model::FileSystemItem& item,
                                         idb::FileSystemItemUpdate update) {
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

  bool propagate = false;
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

  if (propagate) {
    for (auto entry = item.Children.begin(); entry != item.Children.end();) {
      auto child = readRecord(entry->second.ID);
      if (!child) {
        if (!errorx::Is(child.error(), idb::ErrFsItemNotFound)) return errorx::Fail(child.error());
        entry = item.Children.erase(entry);
        continue;
      }
      auto copy = std::make_shared<model::FileSystemItem>((*child)->Clone());
      auto changed = applyUpdate(*copy, {.Commited = CommitedFlag::CommitedAwaitingRemoteDeletion});
      if (!changed) return errorx::Fail(changed.error());
      if (*changed) ERRORX_TRY(storeRecord(copy));
      ++entry;
    }
  }
  return true;
}

errorx::Result<model::FileSystemItem> userDB::updateLocked(
    std::string_view path, const idb::FileSystemItemUpdate& update) {
  auto found = resolve(path, true).item;
  if (!found) return errorx::Fail(found.error());
  auto copy = std::make_shared<model::FileSystemItem>((*found)->Clone());
  auto changed = applyUpdate(*copy, update);
  if (!changed) return errorx::Fail(changed.error());
  if (*changed) ERRORX_TRY(storeRecord(copy));
  return copy->Clone();
}

errorx::Result<model::FileSystemItem> userDB::UpdateFileSystemItem(
    std::string_view path, const idb::FileSystemItemUpdate& update) {
  ERRORX_TRY(checkOpen());
  std::unique_lock lock(lck_);
  return updateLocked(path, update);
}

errorx::Result<void> userDB::DeleteFileSystemItem(std::string_view path) {
  ERRORX_TRY(checkOpen());
  std::unique_lock lock(lck_);
  auto parent = resolve(parentOf(path), true).item;
  if (!parent) return errorx::Fail(parent.error());
  auto entry = (*parent)->Children.find(baseOf(path));
  if (entry == (*parent)->Children.end()) return errorx::Fail(idb::ErrFsItemNotFound);

  // Gather the subtree depth first; a missing record ends the walk there, and what was not
  // reached stays unreferenced in the file.
  std::vector<model::UUID> doomed;
  std::vector<model::UUID> stack{entry->second.ID};
  errorx::Error walkErr;
  while (!stack.empty() && !walkErr) {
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

  (*parent)->Children.erase(entry);
  return commit({*parent}, doomed);
}

errorx::Result<void> userDB::MoveItem(std::string_view from, std::string_view to,
                                      idb::MoveItemFlags flags) {
  ERRORX_TRY(checkOpen());
  std::unique_lock lock(lck_);
  if (flags == idb::MoveItemFlags::MoveItemMarkAwaitingRemoteDeletion) {
    auto r = updateLocked(from, {.Commited = CommitedFlag::CommitedAwaitingRemoteDeletion});
    if (!r) return errorx::Fail(r.error());
    return {};
  }

  auto item = resolve(from, true).item;
  if (!item) return errorx::Fail(item.error());
  auto oldParent = resolve(parentOf(from), true).item;
  if (!oldParent) return errorx::Fail(oldParent.error());
  const bool sameFolder = parentOf(to) == parentOf(from);
  ItemPtr newParent = *oldParent;
  if (!sameFolder) {
    auto resolved = resolve(parentOf(to), true).item;
    if (!resolved) return errorx::Fail(resolved.error());
    newParent = *resolved;
  }

  // The records are written in one transaction, so the item is never found at both places or
  // at neither.
  (*item)->Name = std::string(baseOf(to));
  newParent->Children[std::string(baseOf(to))] = model::FileSystemItemChild{(*item)->ID};
  std::vector<ItemPtr> changed;
  if (!sameFolder) changed.push_back(newParent);
  // Moving an item onto its own path leaves its entry in place.
  if (from != to) {
    if (auto old = (*oldParent)->Children.find(baseOf(from)); old != (*oldParent)->Children.end()) {
      (*oldParent)->Children.erase(old);
    }
  }
  changed.push_back(*oldParent);
  changed.push_back(*item);
  return commit(changed, {});
}

// ---- settings ----

errorx::Result<std::string> userDB::GetUserStoragePath() {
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
