// Package clockx: "now", timers and tickers from an injected clock.
//
// Components take a Clock& and never read the system time or sleep themselves. Programs pass
// Real(); tests pass a ManualClock and move time with Advance, so a 30-second expiry is tested
// without waiting 30 seconds.
//
// Timer and Ticker deliver on a channel of capacity 1 (chanx), so they take part in a
// chanx::Select like any other channel. A tick that finds the channel full is dropped.
// AfterFunc runs a short function on the clock's own thread (Real) or inside Advance (Manual);
// such functions must not block.
//
// Clocks are safe from any thread. A clock must outlive the timers made from it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "x/chanx/chanx.h"

namespace clockx {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::system_clock::time_point;

class Clock;

// A one-shot timer. Destroying the handle does not stop it; call Stop.
class Timer {
 public:
  Timer() = default;
  // Delivers the firing time once the duration has passed. Nil for AfterFunc timers.
  const chanx::Chan<Time>& C() const { return c_; }
  // Prevents the firing; true when it had not fired or been stopped yet.
  bool Stop();
  // Stops the timer and starts it again for d from now. True when it was still pending.
  bool Reset(Duration d);

 private:
  friend class Clock;
  Clock* clock_ = nullptr;
  std::uint64_t id_ = 0;
  std::function<void()> fire_;
  chanx::Chan<Time> c_;
};

// Delivers the time on C() every period until stopped; slow receivers lose ticks.
class Ticker {
 public:
  Ticker() = default;
  Ticker(Ticker&&) noexcept = default;
  Ticker& operator=(Ticker&&) noexcept = default;
  ~Ticker() { Stop(); }
  const chanx::Chan<Time>& C() const { return c_; }
  void Stop();

 private:
  friend class Clock;
  struct State;
  std::shared_ptr<State> state_;
  chanx::Chan<Time> c_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time.
  virtual Time Now() const = 0;

  Timer NewTimer(Duration d);
  // A timer that fires at the given time; one already past fires at once. Prefer this over
  // NewTimer(when - Now()) so that a clock moving in between cannot delay the firing.
  Timer NewTimerAt(Time when);
  Timer AfterFunc(Duration d, std::function<void()> fn);
  Timer AfterFuncAt(Time when, std::function<void()> fn);
  Ticker NewTicker(Duration period);
  Duration Since(Time t) const { return Now() - t; }

 protected:
  // Runs fn once, d from now, unless cancelled first. Returns an id for Cancel (never 0).
  virtual std::uint64_t Schedule(Duration d, std::function<void()> fn) = 0;
  // As Schedule, at a point in time. The default reads Now() first.
  virtual std::uint64_t ScheduleAt(Time when, std::function<void()> fn) {
    return Schedule(when - Now(), std::move(fn));
  }
  // True when the callback had not run yet and now never will.
  virtual bool Cancel(std::uint64_t id) = 0;

  friend class Timer;
  friend class Ticker;
};

// The system clock: one shared thread runs the due callbacks.
Clock& Real();

// A clock that stands still until told to move. Now() starts at the given time. A timer or
// callback set for a time that has already come fires at once, in the thread that sets it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start = Time(std::chrono::seconds(1'700'000'000)));
  ~ManualClock() override;

  Time Now() const override;

  // Moves time forward by d, running every callback that falls due, in order of due time, each
  // with Now() set to its due time; then Now() is the old time plus d.
  void Advance(Duration d);

  // Number of pending timers, tickers and deadlines.
  std::size_t Pending() const;

  // Blocks until at least n timers are pending: lets a test wait until the code under test has
  // armed the timer it is about to expire.
  void WaitForPending(std::size_t n) const;

 protected:
  std::uint64_t Schedule(Duration d, std::function<void()> fn) override;
  std::uint64_t ScheduleAt(Time when, std::function<void()> fn) override;
  bool Cancel(std::uint64_t id) override;

 private:
  std::uint64_t ScheduleLocked(std::unique_lock<std::mutex>& lock, Time when,
                               std::function<void()> fn);

  struct Entry {
    Time when;
    std::uint64_t id;
    bool operator<(const Entry& o) const { return when != o.when ? when < o.when : id < o.id; }
  };
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Time now_;                                    // guarded by mu_
  std::uint64_t nextId_ = 1;                    // guarded by mu_
  std::map<Entry, std::function<void()>> due_;  // guarded by mu_
  std::map<std::uint64_t, Time> byId_;          // guarded by mu_
};

}  // namespace clockx
