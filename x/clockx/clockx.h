// Package clockx: "now", timers and tickers from an injected clock.
//
// Components take a Clock& and never read the system time or sleep themselves. Programs pass
// Real(); tests pass a ManualClock and move time with Advance, so a 30-second expiry is tested
// without waiting 30 seconds.
//
// A clock has two readings. Now() is the wall-clock time: it is what is shown to people and
// stored in files, and it may jump back or forward when the system time is corrected.
// MonoNow() is a monotonic reading that only moves forward at the pace of real time; every
// delay, timer, ticker and deadline is measured on it, so setting the system clock back an hour
// stalls nothing. A MonoTime means nothing outside the process and is never stored.
//
// Timer and Ticker deliver on a channel of capacity 1 (chanx), so they take part in a
// chanx::Select like any other channel. A tick that finds the channel full is dropped. Both
// cancel themselves when destroyed. AfterFunc runs a short function on the clock's own thread
// (Real) or inside Advance (Manual); such functions must not block.
//
// Clocks are safe from any thread; one Timer or Ticker handle is used by one thread at a time.
// A clock must outlive the timers and tickers made from it.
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
// A wall-clock time: shown and stored.
using Time = std::chrono::system_clock::time_point;
// A monotonic reading: what delays and deadlines are measured against.
using MonoTime = std::chrono::steady_clock::time_point;

class Clock;

// A one-shot timer that is stopped when its handle is destroyed or assigned over, so a
// forgotten Stop never leaves a callback behind. Move-only.
class [[nodiscard]] Timer {
 public:
  Timer() = default;
  Timer(Timer&& other) noexcept;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { Stop(); }

  // Delivers the wall-clock firing time once the duration has passed. Nil for AfterFunc timers.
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

// Delivers the wall-clock time on C() every period until stopped or destroyed; slow receivers
// lose ticks. Move-only.
class [[nodiscard]] Ticker {
 public:
  Ticker() = default;
  Ticker(Ticker&&) noexcept = default;
  Ticker& operator=(Ticker&& other) noexcept;
  ~Ticker() { Stop(); }
  const chanx::Chan<Time>& C() const { return c_; }
  void Stop();
  // Changes the period: the next tick comes `period` from now, then every `period`. Restarts a
  // stopped ticker.
  void Reset(Duration period);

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
  // The current monotonic reading.
  virtual MonoTime MonoNow() const = 0;

  Timer NewTimer(Duration d);
  // A timer that fires at the given monotonic time; one already past fires at once. Prefer this
  // over NewTimer(when - MonoNow()) so that time moving in between cannot delay the firing.
  Timer NewTimerAt(MonoTime when);
  Timer AfterFunc(Duration d, std::function<void()> fn);
  Timer AfterFuncAt(MonoTime when, std::function<void()> fn);
  Ticker NewTicker(Duration period);
  // Wall-clock time since t, for display; negative after the clock was set back.
  Duration Since(Time t) const { return Now() - t; }
  // Real time passed since the monotonic reading t.
  Duration Since(MonoTime t) const { return MonoNow() - t; }

 protected:
  // Runs fn once, d from now, unless cancelled first. Returns an id for Cancel (never 0).
  virtual std::uint64_t Schedule(Duration d, std::function<void()> fn) = 0;
  // As Schedule, at a monotonic time.
  virtual std::uint64_t ScheduleAt(MonoTime when, std::function<void()> fn) = 0;
  // True when the callback had not run yet and now never will.
  virtual bool Cancel(std::uint64_t id) = 0;

  friend class Timer;
  friend class Ticker;
};

// The system clock: one shared thread runs the due callbacks. Delays run on the system's
// monotonic clock, so setting the system time does not move them.
Clock& Real();

// A clock that stands still until told to move. Now() starts at the given time. A timer or
// callback set for a time that has already come fires at once, in the thread that sets it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start = Time(std::chrono::seconds(1'700'000'000)));
  ~ManualClock() override;

  Time Now() const override;
  MonoTime MonoNow() const override;

  // Moves time forward by d, running every callback that falls due, in order of due time, each
  // with both readings set to its due time; then both readings are the old ones plus d.
  void Advance(Duration d);

  // Moves only the wall clock by d (negative to set it back), as a correction of the system
  // time does; nothing falls due and no due time moves.
  void StepWall(Duration d);

  // Number of pending timers, tickers and deadlines.
  std::size_t Pending() const;

  // Blocks until at least n timers are pending: lets a test wait until the code under test has
  // armed the timer it is about to expire.
  void WaitForPending(std::size_t n) const;

 protected:
  std::uint64_t Schedule(Duration d, std::function<void()> fn) override;
  std::uint64_t ScheduleAt(MonoTime when, std::function<void()> fn) override;
  bool Cancel(std::uint64_t id) override;

 private:
  std::uint64_t ScheduleLocked(std::unique_lock<std::mutex>& lock, MonoTime when,
                               std::function<void()> fn);

  struct Entry {
    MonoTime when;
    std::uint64_t id;
    bool operator<(const Entry& o) const { return when != o.when ? when < o.when : id < o.id; }
  };
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  MonoTime mono_;                               // guarded by mu_
  Duration wallOffset_;                         // guarded by mu_: Now() is mono_ + wallOffset_
  std::uint64_t nextId_ = 1;                    // guarded by mu_
  std::map<Entry, std::function<void()>> due_;  // guarded by mu_
  std::map<std::uint64_t, MonoTime> byId_;      // guarded by mu_
};

}  // namespace clockx
