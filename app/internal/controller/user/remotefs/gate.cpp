/*
 * Implements rwGate with one mutex and one condition variable shared by all waiters, each
 * rechecking its own predicate after notify_all.
 */
#include "app/internal/controller/user/remotefs/gate.h"

namespace remotefs {

void rwGate::lockShared() {
  std::unique_lock lock(mu_);
  ++waitingReaders_;
  cv_.notify_all();  // for waitForWaitingReaders
  // A waiting writer also holds new readers back, so a steady stream of readers cannot starve the
  // refresh.
  cv_.wait(lock, [&] { return !writer_ && waitingWriters_ == 0; });
  --waitingReaders_;
  ++readers_;
}

void rwGate::unlockShared() {
  std::lock_guard lock(mu_);
  if (--readers_ == 0) cv_.notify_all();
}

void rwGate::lock() {
  std::unique_lock lock(mu_);
  ++waitingWriters_;
  // Only readers already inside block a writer; readers still waiting do not.
  cv_.wait(lock, [&] { return !writer_ && readers_ == 0; });
  --waitingWriters_;
  writer_ = true;
}

void rwGate::unlock() {
  std::lock_guard lock(mu_);
  writer_ = false;
  cv_.notify_all();
}

void rwGate::waitForWaitingReaders(std::size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return waitingReaders_ >= n; });
}

}  // namespace remotefs
