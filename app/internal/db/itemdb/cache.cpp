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
  std::unique_lock lock(mu_);
  while (!order_.empty() && order_.front().expireAt <= now) {
    index_.erase(order_.front().id);
    order_.pop_front();
  }
}

std::size_t Cache::Size() const {
  std::shared_lock lock(mu_);
  return order_.size();
}

}  // namespace itemdb
