// A read/write lock whose write side is not tied to a thread: the refresh task keeps it locked
// across several refreshes while the server is unreachable, and New locks it before the task
// exists. Writers go first: a reader arriving while a writer waits or holds the lock waits.
// Internal to the remotefs package; safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace remotefs {

class rwGate {
 public:
  void lockShared();
  void unlockShared();
  void lock();
  void unlock();
  // Blocks until at least n readers are waiting in lockShared; lets a test know that a reader
  // is held back without guessing with a timeout.
  void waitForWaitingReaders(std::size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::size_t readers_ = 0;         // guarded by mu_: readers inside
  std::size_t waitingReaders_ = 0;  // guarded by mu_
  std::size_t waitingWriters_ = 0;  // guarded by mu_
  bool writer_ = false;             // guarded by mu_: a writer holds the lock
};

class sharedGuard {
 public:
  explicit sharedGuard(rwGate& g) : g_(g) { g_.lockShared(); }
  ~sharedGuard() { g_.unlockShared(); }
  sharedGuard(const sharedGuard&) = delete;
  sharedGuard& operator=(const sharedGuard&) = delete;

 private:
  rwGate& g_;
};

}  // namespace remotefs
