// The implementation behind queuex::Queue; include queuex.h instead.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_set>

#include "x/uuidx/uuidx.h"

namespace queuex {
namespace detail {

// TakeReady looks at no more than this many waiting entries per item it may take.
inline constexpr std::size_t kTakeReadyScanPerItem = 4;

template <class K, class V>
class queue final : public Queue<K, V>, public std::enable_shared_from_this<queue<K, V>> {
 public:
  queue(contextx::Sync ctx, Options<K, V> options)
      : ctx_(std::move(ctx)),
        clock_(ctx_.Clock()),
        delay_(options.Delay),
        keepPreviousDelay_(options.KeepPreviousDelay) {
    // A consumer freeing the out slot tells the feeding task to offer the next due entry, but
    // only while the feeding task has a due entry that found the slot full.
    out_.SetOnSpace([newValue = newValue_, waiting = waitingForSpace_] {
      if (waiting->load(std::memory_order_acquire)) newValue.TrySend(chanx::Unit{});
    });
  }

  void Start() {
    // Without its feeding task the queue would take items and never deliver them, so every Add
    // reports the failure instead.
    startErr_ = contextx::Go(ctx_, [self = this->shared_from_this()] { self->Feed(); });
  }

  errorx::Result<void> Add(const contextx::Sync& ctx, ItemPtr<K, V> item) override {
    if (auto err = ctx.Err()) return errorx::Fail(err);
    if (auto err = ctx_.Err()) return errorx::Fail(err);
    if (startErr_) return errorx::Fail(startErr_);
    const K& key = item->Key();
    std::lock_guard lock(mu_);
    // A due item of the same key still waiting in the out slot is replaced by this one.
    out_.TryRecvIf([&](const ItemPtr<K, V>& waiting) { return waiting->Key() == key; });

    bool frontChanged = order_.empty();
    if (auto found = index_.find(key); found != index_.end()) {
      auto entry = *found;
      if (keepPreviousDelay_) {
        entry->item = std::move(item);  // same key text, same place, same due time
        return {};
      }
      frontChanged = entry == order_.begin();
      index_.erase(found);
      order_.erase(entry);
    }
    order_.push_back(delayedQueueItem{std::move(item), clock_.MonoNow() + delay_});
    index_.insert(std::prev(order_.end()));
    if (frontChanged) newValue_.TrySend(chanx::Unit{});
    return {};
  }

  // Under the lock the feeding task's move of an entry into the out slot is one step, so an item
  // is never counted twice; a consumer's receive can still make the figure one too high.
  std::size_t Len() const override {
    std::lock_guard lock(mu_);
    return order_.size() + out_.Len();
  }

  const chanx::Chan<ItemPtr<K, V>>& Out() const override { return out_; }

  std::vector<ItemPtr<K, V>> TakeReady(const std::function<bool(const V&)>& pred, std::size_t max,
                                       clockx::Duration soon) override {
    std::vector<ItemPtr<K, V>> taken;
    if (max == 0) return taken;
    std::lock_guard lock(mu_);
    if (auto slot = out_.TryRecvIf([&](const ItemPtr<K, V>& i) { return pred(i->Value()); })) {
      taken.push_back(std::move(*slot));
    }
    // Entries are in order of their due times, so the scan ends at the first one due too late,
    // and it looks at a bounded number of entries, so that a long backlog costs no more.
    const clockx::MonoTime limit = clock_.MonoNow() + soon;
    std::size_t budget = kTakeReadyScanPerItem * max;
    for (auto it = order_.begin(); it != order_.end() && taken.size() < max && budget > 0;
         --budget) {
      if (it->okAfter > limit) break;
      if (!pred(it->item->Value())) {
        ++it;
        continue;
      }
      index_.erase(it);  // hashed by the item's key: before the item leaves the entry
      taken.push_back(std::move(it->item));
      it = order_.erase(it);
    }
    return taken;
  }

 private:
  // A waiting entry: the added item and the time from which it is due.
  struct delayedQueueItem {
    ItemPtr<K, V> item;
    clockx::MonoTime okAfter;  // monotonic, so a change of the system time moves no due time
  };
  using List = std::list<delayedQueueItem>;
  using Entry = typename List::iterator;

  // The index stores list positions and hashes them by their item's key, so the key text is
  // held once, by the item itself.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const K& k) const { return std::hash<K>{}(k); }
    std::size_t operator()(const Entry& e) const { return std::hash<K>{}(e->item->Key()); }
  };
  struct KeyEq {
    using is_transparent = void;
    static const K& KeyOf(const K& k) { return k; }
    static const K& KeyOf(const Entry& e) { return e->item->Key(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return KeyOf(a) == KeyOf(b);
    }
  };

  // The feeding task: offers the oldest entry to the out slot once it is due.
  void Feed() {
    for (;;) {
      if (ctx_.Err()) return;
      std::unique_lock lock(mu_);
      if (order_.empty()) {
        lock.unlock();
        if (!WaitForChange()) return;
        continue;
      }
      const clockx::MonoTime okAfter = order_.front().okAfter;
      if (okAfter > clock_.MonoNow()) {
        lock.unlock();
        const clockx::Timer timer = clock_.NewTimerAt(okAfter);
        const int fired = chanx::Select(
            {chanx::Recv(ctx_.Done()), chanx::Recv(newValue_), chanx::Recv(timer.C())});
        if (fired == 0) return;
        continue;
      }
      // Raised before the offer: a consumer that empties the slot right after a failed offer
      // then always sends the wake-up.
      waitingForSpace_->store(true, std::memory_order_release);
      if (out_.TrySend(order_.front().item)) {
        waitingForSpace_->store(false, std::memory_order_relaxed);
        index_.erase(order_.begin());
        order_.pop_front();
        continue;
      }
      // The out slot is full: wait until a consumer empties it or the map changes.
      lock.unlock();
      if (!WaitForChange()) return;
    }
  }

  // Waits for the change signal; false when the queue's context ended first.
  bool WaitForChange() {
    return chanx::Select({chanx::Recv(ctx_.Done()), chanx::Recv(newValue_)}) != 0;
  }

  const contextx::Sync ctx_;
  clockx::Clock& clock_;
  const clockx::Duration delay_;
  const bool keepPreviousDelay_;
  errorx::Error startErr_;  // set once by Start, before the queue is shared

  mutable std::mutex mu_;
  List order_;                                       // guarded by mu_: entries in order of entry
  std::unordered_set<Entry, KeyHash, KeyEq> index_;  // guarded by mu_: by key

  const chanx::Chan<ItemPtr<K, V>> out_ = chanx::Chan<ItemPtr<K, V>>::Make(1);
  const chanx::Chan<chanx::Unit> newValue_ = chanx::Chan<chanx::Unit>::Make(1);
  const std::shared_ptr<std::atomic<bool>> waitingForSpace_ =
      std::make_shared<std::atomic<bool>>(false);
};

}  // namespace detail

template <class K, class V>
std::shared_ptr<Queue<K, V>> NewQueue(const contextx::Sync& ctx, Options<K, V> options) {
  auto q = std::make_shared<detail::queue<K, V>>(ctx, options);
  q->Start();
  return q;
}

template <class V>
errorx::Result<ItemPtr<std::string, V>> NewUniqueQueueItem(V v) {
  auto id = uuidx::NewV4();
  if (!id) return errorx::Fail(id.error());
  return std::make_shared<const uniqueQueueItem<V>>(std::move(*id), std::move(v));
}

}  // namespace queuex
