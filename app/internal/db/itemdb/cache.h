// The item records read or stored recently, in the order they were first cached. Internal to
// itemdb.
//
// Every Put sets the entry's expiry (a key already cached keeps its place); reading never
// changes it. Sweep removes entries from the oldest end while they have expired and stops at
// the first that has not. All members are safe from any thread; the lock inside (lckCache) is
// always taken inside the database's tree lock, never around it.
#pragma once

#include <list>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "app/internal/db/model/model.h"
#include "x/clockx/clockx.h"

namespace itemdb {

using ItemPtr = std::shared_ptr<model::FileSystemItem>;

class Cache {
 public:
  // The cached record, or null.
  ItemPtr Get(const model::UUID& id) const;
  void Put(const model::UUID& id, ItemPtr item, clockx::Time expireAt);
  void Erase(const model::UUID& id);
  void Clear();
  void Sweep(clockx::Time now);
  std::size_t Size() const;

 private:
  struct Entry {
    model::UUID id;
    clockx::Time expireAt;
    ItemPtr item;
  };
  using Index = std::unordered_map<model::UUID, std::list<Entry>::iterator, model::UUIDHash>;
  mutable std::shared_mutex mu_;  // lckCache: guards order_ and index_
  std::list<Entry> order_;
  Index index_;
};

}  // namespace itemdb
