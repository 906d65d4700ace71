#include "app/internal/db/itemdb/cache.h"

#include <mutex>

namespace itemdb {

ItemPtr Cache::Get(const model::UUID& id) const {
  std::shared_lock lock(mu_);
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : it->second->item;
}

void Cache::Put(const model::UUID& id, ItemPtr item, clockx::Time expireAt) {
  std::unique_lock lock(mu_);
  if (auto it = index_.find(id); it != index_.end()) {
    it->second->expireAt = expireAt;
    it->second->item = std::move(item);
    return;
  }
  order_.push_back(Entry{id, expireAt, std::move(item)});
  index_.emplace(id, std::prev(order_.end()));
}

void Cache::Erase(const model::UUID& id) {
  std::unique_lock lock(mu_);
  if (auto it = index_.find(id); it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
}

void Cache::Clear() {
  std::unique_lock lock(mu_);
  order_.clear();
  index_.clear();
}

void Cache::Sweep(clockx::Time now) {
  // What leaves the cache is freed after the lock is released: lookups need not wait while a
  // sweep frees the records of a large burst of work (a first synchronisation leaves one per
  // item).
  std::list<Entry> gone;
  Index dropped;
  std::unique_lock lock(mu_);
  auto end = order_.begin();
  std::size_t expired = 0;
  for (; end != order_.end() && end->expireAt <= now; ++end) ++expired;
  if (expired == 0) return;
  if (expired * 2 >= order_.size()) {
    // Most entries go: the few that stay move to a list and an index of their own, so the
    // entries that go are neither looked up one by one nor walked once more to be moved.
    std::list<Entry> kept;
    kept.splice(kept.end(), order_, end, order_.end());
    Index keptIndex;
    keptIndex.reserve(kept.size());
    for (auto it = kept.begin(); it != kept.end(); ++it) keptIndex.emplace(it->id, it);
    gone.swap(order_);
    order_.swap(kept);
    dropped.swap(index_);
    index_.swap(keptIndex);
  } else {
    for (auto it = order_.begin(); it != end; ++it) index_.erase(it->id);
    gone.splice(gone.end(), order_, order_.begin(), end);
  }
  lock.unlock();
}

std::size_t Cache::Size() const {
  std::shared_lock lock(mu_);
  return order_.size();
}

}  // namespace itemdb
