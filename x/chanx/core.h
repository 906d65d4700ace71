// Internals of chanx: the type-erased channel core that Select works on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace chanx::detail {

inline constexpr std::size_t kMaxCases = 8;

// Stops the program with a message; for programming faults only.
[[noreturn]] void Fatal(const char* what);

// One blocked Select. The first peer that wins `claimed` completes exactly one of its cases.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> claimed{false};
  std::atomic<int> fired{-1};  // written under mu: the index of the case a peer completed
  bool ok = true;  // guarded by mu: false when a receive fired because the channel closed
};

// A Waiter's place in one channel's send or receive queue. Linked only while the channel's
// mutex is held.
struct WaitEntry {
  Waiter* waiter = nullptr;
  int index = -1;
  void* elem = nullptr;
  WaitEntry* prev = nullptr;
  WaitEntry* next = nullptr;
  bool linked = false;
};

class WaitList {
 public:
  void PushBack(WaitEntry* e);
  void Remove(WaitEntry* e);
  WaitEntry* PopFront();
  bool Empty() const { return head_ == nullptr; }

 private:
  WaitEntry* head_ = nullptr;
  WaitEntry* tail_ = nullptr;
};

class Core {
 public:
  explicit Core(std::size_t cap) : cap_(cap) {}
  virtual ~Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  std::size_t capacity() const { return cap_; }
  std::size_t size() {
    std::lock_guard lock(mu);
    return countLocked();
  }
  void close();

  // All of the following run with mu held.
  virtual std::size_t countLocked() const = 0;
  virtual void putInBufferLocked(void* src) = 0;          // moves *src to the back
  virtual void takeFromBufferLocked(void* dst) = 0;       // moves the front to *dst, or drops it
  virtual void handOverLocked(void* src, void* dst) = 0;  // moves *src to *dst, or drops it
  virtual void resetLocked(void* dst) = 0;                // *dst = T{}

  std::mutex mu;
  bool closed = false;  // guarded by mu
  WaitList recvq;       // guarded by mu
  WaitList sendq;       // guarded by mu
  std::function<void()> onSpace;

 private:
  const std::size_t cap_;
};

template <class T>
class TypedCore final : public Core {
 public:
  using Core::Core;
  std::size_t countLocked() const override { return buffer.size(); }
  void putInBufferLocked(void* src) override { buffer.push_back(std::move(*static_cast<T*>(src))); }
  void takeFromBufferLocked(void* dst) override {
    if (dst) *static_cast<T*>(dst) = std::move(buffer.front());
    buffer.pop_front();
  }
  void handOverLocked(void* src, void* dst) override {
    if (dst) *static_cast<T*>(dst) = std::move(*static_cast<T*>(src));
  }
  void resetLocked(void* dst) override {
    if (dst) *static_cast<T*>(dst) = T{};
  }

  std::deque<T> buffer;  // guarded by mu
};

}  // namespace chanx::detail
