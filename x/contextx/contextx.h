// Package contextx: Sync, a cancellation context that also counts the tasks running under it.
//
// Stopping a Sync cancels it and every descendant at once, then waits until every task
// registered on it and on its descendants has finished. A child counts as one task of its
// parent from WithCancel until the child has ended and its own count has dropped to 0, or
// until every handle to the child and its stop function are gone: a child dropped without
// being stopped never holds its parent's stop.
//
// A task registers with WgAdd(1) before it starts and calls WgDone() on every way out; Go()
// does both around a new thread. Long-running tasks watch Done() (a channel that closes at the
// end, usable in chanx::Select) and return when it fires.
//
// Deadlines and timeouts run on the monotonic reading of the clock given to New, which every
// descendant shares, so a change of the system time moves none of them.
// A Sync is a shared handle; all operations are safe from any thread.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "x/chanx/chanx.h"
#include "x/clockx/clockx.h"
#include "x/errorx/errorx.h"

namespace contextx {

// Err() of a context stopped by its stop function or an ancestor's.
extern const errorx::Error ErrCanceled;
// Err() of a context whose deadline passed.
extern const errorx::Error ErrDeadlineExceeded;

// Cancels a context and waits until its task count is 0. May be called more than once.
using StopFunc = std::function<void()>;

namespace detail {
struct Node;
}

class Sync {
 public:
  // A null handle; only assignment and comparison are valid on it.
  Sync() = default;

  // Closed once the context has ended.
  const chanx::Chan<chanx::Unit>& Done() const;
  // No error while live; ErrCanceled or ErrDeadlineExceeded once ended.
  errorx::Error Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<clockx::MonoTime> Deadline() const;
  // Contexts here carry no values; kept for the shape of the interface.
  const void* Value(std::string_view key) const;

  void WgAdd(int n) const;
  // Subtracts 1; a count below 0 is a programming fault that stops the program.
  void WgDone() const;
  void WgWait() const;

  std::pair<Sync, StopFunc> WithCancel() const;
  std::pair<Sync, StopFunc> WithDeadline(clockx::MonoTime deadline) const;
  std::pair<Sync, StopFunc> WithTimeout(clockx::Duration timeout) const;

  clockx::Clock& Clock() const;

  explicit operator bool() const { return node_ != nullptr; }
  friend bool operator==(const Sync& a, const Sync& b) { return a.node_ == b.node_; }

 private:
  explicit Sync(std::shared_ptr<detail::Node> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::Node> node_;
  friend std::pair<Sync, StopFunc> New(clockx::Clock& clock);
};

// A root context with no parent, deadline or values, and its stop function.
std::pair<Sync, StopFunc> New(clockx::Clock& clock = clockx::Real());

// Runs fn on a new thread registered on ctx: WgAdd(1) now, WgDone() after fn and everything it
// captured are gone. Exceptions escaping fn stop the program; tasks that must survive faults
// catch them themselves. When no thread can be started, fn does not run, the count is given back
// and the error is returned ("error starting a thread: ..."); nothing is thrown.
errorx::Error Go(const Sync& ctx, std::function<void()> fn);

// Calls a stop function when the scope ends, however it ends (faults included), so a derived
// context never outlives the work it was made for.
class StopOnExit {
 public:
  explicit StopOnExit(StopFunc stop) : stop_(std::move(stop)) {}
  ~StopOnExit() {
    if (stop_) stop_();
  }
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;

 private:
  StopFunc stop_;
};

// The text of a fault caught from a piece of work (an exception's what(), or "unknown fault"),
// for the log entry of a task that restarts after it.
std::string FaultText(const std::exception_ptr& fault);

// Waits until ctx ends or d passes on ctx's clock; returns ctx's error if it ended.
errorx::Error SleepFor(const Sync& ctx, clockx::Duration d);

// Waits until ctx ends or ctx's clock reaches the monotonic time `when` (at once when it has
// passed); returns ctx's error if ctx ended first.
errorx::Error WaitUntil(const Sync& ctx, clockx::MonoTime when);

}  // namespace contextx
