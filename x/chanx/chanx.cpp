#include "x/chanx/chanx.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace chanx {
namespace detail {

void WaitList::PushBack(WaitEntry* e) {
  e->prev = tail_;
  e->next = nullptr;
  if (tail_) {
    tail_->next = e;
  } else {
    head_ = e;
  }
  tail_ = e;
  e->linked = true;
}

void WaitList::Remove(WaitEntry* e) {
  if (!e->linked) return;
  if (e->prev) {
    e->prev->next = e->next;
  } else {
    head_ = e->next;
  }
  if (e->next) {
    e->next->prev = e->prev;
  } else {
    tail_ = e->prev;
  }
  e->prev = e->next = nullptr;
  e->linked = false;
}

WaitEntry* WaitList::PopFront() {
  WaitEntry* e = head_;
  if (e) Remove(e);
  return e;
}

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "chanx: %s\n", what);
  std::abort();
}

namespace {

// Completes a claimed waiter's case. Notifies under the waiter's mutex: once `fired` is set the
// waiter may return and destroy itself, so nothing may touch it after the lock is released.
void Wake(WaitEntry* e, bool ok) {
  Waiter* w = e->waiter;
  std::lock_guard lock(w->mu);
  w->fired.store(e->index, std::memory_order_release);
  w->ok = ok;
  w->cv.notify_one();
}

// Takes the first waiter of the list that is still free to be completed; waiters already
// completed through another channel are dropped from the list on the way.
WaitEntry* ClaimFirst(WaitList& list) {
  while (WaitEntry* e = list.PopFront()) {
    bool expected = false;
    if (e->waiter->claimed.compare_exchange_strong(expected, true)) return e;
  }
  return nullptr;
}

// The distinct channels of a select, locked in address order so that two selects over the
// same channels cannot deadlock.
class LockSet {
 public:
  explicit LockSet(std::span<Case> cases) {
    for (const Case& c : cases) {
      if (c.core && std::find(cores_.begin(), cores_.begin() + n_, c.core) == cores_.begin() + n_) {
        cores_[n_++] = c.core;
      }
    }
    std::sort(cores_.begin(), cores_.begin() + n_);
  }
  void Lock() {
    for (std::size_t i = 0; i < n_; ++i) cores_[i]->mu.lock();
  }
  void Unlock() {
    for (std::size_t i = n_; i > 0; --i) cores_[i - 1]->mu.unlock();
  }
  bool Empty() const { return n_ == 0; }

 private:
  std::array<Core*, kMaxCases> cores_{};
  std::size_t n_ = 0;
};

constexpr int kSpins = 200;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

enum class Outcome { kNotReady, kDone, kDoneFreedSpace };

// Tries one case with its channel locked. Sets *ok for receives.
Outcome TryCase(const Case& c, bool* ok) {
  Core& ch = *c.core;
  if (c.send) {
    if (ch.closed) Fatal("send on closed channel");
    if (WaitEntry* receiver = ClaimFirst(ch.recvq)) {
      ch.handOverLocked(c.elem, receiver->elem);
      Wake(receiver, true);
      return Outcome::kDone;
    }
    if (ch.countLocked() < ch.capacity()) {
      ch.putInBufferLocked(c.elem);
      return Outcome::kDone;
    }
    return Outcome::kNotReady;
  }
  if (ch.countLocked() > 0) {
    ch.takeFromBufferLocked(c.elem);
    if (WaitEntry* sender = ClaimFirst(ch.sendq)) {
      ch.putInBufferLocked(sender->elem);
      Wake(sender, true);
      *ok = true;
      return Outcome::kDone;
    }
    *ok = true;
    return Outcome::kDoneFreedSpace;
  }
  if (WaitEntry* sender = ClaimFirst(ch.sendq)) {
    ch.handOverLocked(sender->elem, c.elem);
    Wake(sender, true);
    *ok = true;
    return Outcome::kDone;
  }
  if (ch.closed) {
    ch.resetLocked(c.elem);
    *ok = false;
    return Outcome::kDone;
  }
  return Outcome::kNotReady;
}

int Run(std::span<Case> cases, bool block) {
  if (cases.size() > kMaxCases) Fatal("too many select cases");
  LockSet locks(cases);
  if (locks.Empty()) {
    if (!block) return -1;
    Fatal("select over nil channels only would wait for ever");
  }

  locks.Lock();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (!c.core) continue;
    bool ok = true;
    const Outcome outcome = TryCase(c, &ok);
    if (outcome == Outcome::kNotReady) continue;
    locks.Unlock();
    if (!c.send && c.ok) *c.ok = ok;
    if (outcome == Outcome::kDoneFreedSpace && c.core->onSpace) c.core->onSpace();
    return static_cast<int>(i);
  }
  if (!block) {
    locks.Unlock();
    return -1;
  }

  Waiter waiter;
  std::array<WaitEntry, kMaxCases> entries;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (!c.core) continue;
    entries[i].waiter = &waiter;
    entries[i].index = static_cast<int>(i);
    entries[i].elem = c.elem;
    (c.send ? c.core->sendq : c.core->recvq).PushBack(&entries[i]);
  }
  locks.Unlock();

  // A hand-over between two running threads usually completes within a few microseconds; a short
  // spin on the result then saves both sides the cost of sleeping and waking. The lock below is
  // taken either way: it also waits until the peer has let go of the waiter.
  for (int i = 0; i < kSpins && waiter.fired.load(std::memory_order_acquire) < 0; ++i) CpuRelax();
  int fired;
  bool ok;
  {
    std::unique_lock lock(waiter.mu);
    waiter.cv.wait(lock, [&] { return waiter.fired.load(std::memory_order_relaxed) >= 0; });
    fired = waiter.fired.load(std::memory_order_relaxed);
    ok = waiter.ok;
  }

  locks.Lock();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.core) (c.send ? c.core->sendq : c.core->recvq).Remove(&entries[i]);
  }
  locks.Unlock();

  const Case& c = cases[static_cast<std::size_t>(fired)];
  if (!c.send && c.ok) *c.ok = ok;
  return fired;
}

}  // namespace

void Core::close() {
  std::lock_guard lock(mu);
  if (closed) return;
  closed = true;
  while (WaitEntry* receiver = ClaimFirst(recvq)) {
    resetLocked(receiver->elem);
    Wake(receiver, false);
  }
  if (ClaimFirst(sendq)) Fatal("close of a channel with a waiting sender");
}

}  // namespace detail

int Select(std::span<Case> cases) {
  return detail::Run(cases, true);
}
int TrySelect(std::span<Case> cases) {
  return detail::Run(cases, false);
}

int Select(std::initializer_list<Case> cases) {
  std::array<Case, detail::kMaxCases> copy{};
  if (cases.size() > copy.size()) detail::Fatal("too many select cases");
  std::copy(cases.begin(), cases.end(), copy.begin());
  return detail::Run(std::span<Case>(copy.data(), cases.size()), true);
}

int TrySelect(std::initializer_list<Case> cases) {
  std::array<Case, detail::kMaxCases> copy{};
  if (cases.size() > copy.size()) detail::Fatal("too many select cases");
  std::copy(cases.begin(), cases.end(), copy.begin());
  return detail::Run(std::span<Case>(copy.data(), cases.size()), false);
}

}  // namespace chanx
