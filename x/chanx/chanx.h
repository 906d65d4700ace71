// Package chanx: typed channels and one "wait for the first of" facility.
//
// Chan<T> is a shared handle to a FIFO channel of capacity 0 (a hand-over: a send completes only
// when a receiver takes the value) or N (a bounded queue). Select waits for the first ready case
// among any mix of sends and receives on channels; a context's end is a receive from its Done()
// channel, and a timer's expiry a receive from its C() channel, so one Select covers all of them.
// When several cases are ready at once, the earliest in the list wins.
//
// A closed channel delivers what it still holds and then yields "not ok" to every receiver
// forever. Sending on a closed channel is a programming fault and stops the program. A
// default-constructed (nil) Chan never becomes ready: Select skips it, Send and Recv on it wait
// for ever.
//
// All operations are safe from any thread. Nothing polls: waiting threads sleep on a condition
// variable until a peer hands them their case.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "x/chanx/core.h"

namespace chanx {

// Payload of signal channels and of a context's Done channel.
struct Unit {};

template <class T>
class Chan {
 public:
  Chan() = default;  // the nil channel

  // A new channel; capacity 0 is a hand-over.
  static Chan Make(std::size_t capacity = 0) {
    Chan c;
    c.core_ = std::make_shared<detail::TypedCore<T>>(capacity);
    return c;
  }

  // Blocks until the value is taken (capacity 0) or buffered.
  void Send(T value) const;
  // Sends only if that can happen at once; returns whether it did. On false the value is dropped.
  bool TrySend(T value) const;
  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() const;
  // Receives only if a value is ready at once.
  std::optional<T> TryRecv() const;
  // Takes the oldest buffered value only if `pred` accepts it; the check and the removal are one
  // step. Looks at the buffer only (meant for capacity >= 1).
  template <class Pred>
  std::optional<T> TryRecvIf(Pred pred) const;
  // Wakes every waiting receiver with "not ok". Closing twice is harmless.
  void Close() const { core_->close(); }

  std::size_t Len() const { return core_ ? core_->size() : 0; }
  std::size_t Cap() const { return core_ ? core_->capacity() : 0; }
  explicit operator bool() const { return core_ != nullptr; }

  // Called, outside every channel lock, after a receive freed buffer space. Set before the
  // channel is shared; used by a single producer that must know when its slot empties.
  void SetOnSpace(std::function<void()> hook) const { core_->onSpace = std::move(hook); }

  detail::Core* core() const { return core_.get(); }

  friend bool operator==(const Chan& a, const Chan& b) { return a.core_ == b.core_; }

 private:
  std::shared_ptr<detail::TypedCore<T>> core_;
};

// One alternative of a Select. Build with Recv(...) or Send(...).
struct Case {
  detail::Core* core = nullptr;
  bool send = false;
  void* elem = nullptr;  // send: the value to move out; receive: where to move it (may be null)
  bool* ok = nullptr;    // receive: set to false when the case fired because the channel closed
};

// A receive case; the value lands in *out when given.
template <class T>
Case Recv(const Chan<T>& ch, T* out = nullptr, bool* ok = nullptr) {
  return Case{ch.core(), false, out, ok};
}

// A send case; *value is moved into the channel only if this case fires.
template <class T>
Case Send(const Chan<T>& ch, T* value) {
  return Case{ch.core(), true, value, nullptr};
}

// Waits until one case can proceed, carries it out, and returns its index. At most
// detail::kMaxCases cases.
int Select(std::initializer_list<Case> cases);
int Select(std::span<Case> cases);

// Like Select, but returns -1 at once when no case is ready.
int TrySelect(std::initializer_list<Case> cases);
int TrySelect(std::span<Case> cases);

// ---- implementation -------------------------------------------------------------------------

template <class T>
void Chan<T>::Send(T value) const {
  Select({chanx::Send(*this, &value)});
}

template <class T>
bool Chan<T>::TrySend(T value) const {
  return TrySelect({chanx::Send(*this, &value)}) == 0;
}

template <class T>
std::optional<T> Chan<T>::Recv() const {
  T value{};
  bool ok = false;
  Select({chanx::Recv(*this, &value, &ok)});
  if (!ok) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> Chan<T>::TryRecv() const {
  T value{};
  bool ok = false;
  if (TrySelect({chanx::Recv(*this, &value, &ok)}) != 0 || !ok) return std::nullopt;
  return value;
}

template <class T>
template <class Pred>
std::optional<T> Chan<T>::TryRecvIf(Pred pred) const {
  if (!core_) return std::nullopt;
  std::optional<T> taken;
  {
    std::lock_guard lock(core_->mu);
    if (core_->buffer.empty() || !pred(std::as_const(core_->buffer.front()))) return std::nullopt;
    taken.emplace();
    core_->takeFromBufferLocked(&*taken);
  }
  if (core_->onSpace) core_->onSpace();
  return taken;
}

}  // namespace chanx
