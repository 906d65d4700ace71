// Package queuex: the keyed delay queue between the stages of a synchronisation session.
//
// Producers Add items that carry a key. An item becomes due `Delay` after its add; adding a key
// that is still waiting replaces the waiting item, so a burst of work on one key collapses into
// one delivery. With KeepPreviousDelay the replacement keeps the waiting entry's due time and
// place; without it the key moves to the back with a fresh delay. One feeding task per queue
// moves due items, oldest first, into a one-slot out channel from which any number of consumers
// receive (together with their own cancellation, in a chanx::Select). An item still waiting in
// the out slot is replaced too when its key is added again; the new item then waits a full delay.
//
// Add takes the item into the waiting map under the queue's own lock and returns; it wakes the
// feeding task only when the oldest entry changed. The queue lives until its context ends: then
// the feeding task returns, waiting entries are never delivered, and an item already in the out
// slot can still be received. The out channel is never closed.
//
// Add, Len and Out may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "x/chanx/chanx.h"
#include "x/clockx/clockx.h"
#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"

namespace queuex {

// What producers add and consumers receive. Items are immutable once added.
template <class K, class V>
class QueueItem {
 public:
  virtual ~QueueItem() = default;
  // The de-duplication key.
  virtual const K& Key() const = 0;
  // The payload.
  virtual const V& Value() const = 0;
};

template <class K, class V>
using ItemPtr = std::shared_ptr<const QueueItem<K, V>>;

// A string that is both key and value; used for folder and path queues.
class StringQueueItem final : public QueueItem<std::string, std::string> {
 public:
  explicit StringQueueItem(std::string s) : s_(std::move(s)) {}
  const std::string& Key() const override { return s_; }
  const std::string& Value() const override { return s_; }

 private:
  std::string s_;
};

inline ItemPtr<std::string, std::string> NewStringQueueItem(std::string s) {
  return std::make_shared<const StringQueueItem>(std::move(s));
}

// An item keyed by its own random UUID: it never collapses with another.
template <class V>
class uniqueQueueItem final : public QueueItem<std::string, V> {
 public:
  uniqueQueueItem(std::string uuid, V v) : uuid_(std::move(uuid)), v_(std::move(v)) {}
  const std::string& Key() const override { return uuid_; }
  const V& Value() const override { return v_; }

 private:
  std::string uuid_;
  V v_;
};

// Wraps v in an item keyed by a new version-4 UUID; fails only when the random source fails.
template <class V>
errorx::Result<ItemPtr<std::string, V>> NewUniqueQueueItem(V v);

template <class K, class V>
struct Options {
  clockx::Duration Delay{};
  bool KeepPreviousDelay = false;
};

template <class K, class V>
class Queue {
 public:
  virtual ~Queue() = default;
  // Takes the item into the waiting map. Fails with a context error (the caller's when its
  // context has ended, else the queue's when the queue's context has ended), or with the error
  // of starting the feeding task when no thread could be started for it.
  virtual errorx::Result<void> Add(const contextx::Sync& ctx, ItemPtr<K, V> item) = 0;
  // Waiting entries plus the item in the out slot (0 or 1): a momentary figure.
  virtual std::size_t Len() const = 0;
  // The out slot. Receive due items from it.
  virtual const chanx::Chan<ItemPtr<K, V>>& Out() const = 0;
  // Takes at once, without waiting, up to max items whose value matches pred and that are due
  // now or within `soon`: the item in the out slot first, then waiting entries in the order they
  // fall due. Taken items are the caller's, as if received from Out. A consumer that carries out
  // related items together (the new files of one folder) gathers them here; an entry due later
  // than `soon` (a retry still in its back-off) is left to wait. At most 4 x max waiting
  // entries are looked at, so a long backlog costs no more than a short one. pred is called
  // under the queue's lock and must not use the queue.
  virtual std::vector<ItemPtr<K, V>> TakeReady(const std::function<bool(const V&)>& pred,
                                               std::size_t max, clockx::Duration soon) = 0;
};

// Starts a queue whose feeding task runs on ctx (and ctx's clock) until ctx ends.
template <class K, class V>
std::shared_ptr<Queue<K, V>> NewQueue(const contextx::Sync& ctx, Options<K, V> options = {});

}  // namespace queuex

#include "x/queuex/queue_impl.h"
