// Ctrl-C and SIGTERM as a channel, so that the sync command waits for "stop requested" in the
// same select as its other events.
//
// The first stop request closes Requested() (the owner then runs the whole shutdown); a second
// one, while that shutdown is still running, ends the program at once with exit code 130 after
// a line on standard error, as users expect of a repeated Ctrl-C.
//
// On Linux, Install blocks SIGINT and SIGTERM in the calling thread and must run before the
// program starts any other thread, so that every thread inherits the mask and no signal is
// delivered asynchronously; a watcher thread of its own reads them. On Windows the console's
// control handler takes Ctrl-C (as SIGINT) and Ctrl-Break, the closing of the console window,
// logoff and shutdown (as SIGTERM); for the last three the system ends the process as soon as
// the handler returns, so the handler waits there until the owner has finished its shutdown
// (destroyed this object), within the few seconds the system grants. One StopSignals at a time.
//
// Owned by the sync command; the destructor stops and joins the watcher. Requested() and
// Signal() are safe from any thread.
#pragma once

#include <atomic>
#include <memory>

#include "x/chanx/chanx.h"
#include "x/errorx/errorx.h"

namespace kestrow {

class StopSignals {
 public:
  static errorx::Result<std::unique_ptr<StopSignals>> Install();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Closed when the first stop signal arrived.
  const chanx::Chan<chanx::Unit>& Requested() const { return requested_; }
  // The number of the first stop signal, 0 before it.
  int Signal() const { return signal_.load(); }

 private:
  StopSignals();
  // A stop request from the platform part (any thread): the first closes Requested(), a later
  // one ends the program.
  void request(int signal);

  chanx::Chan<chanx::Unit> requested_ = chanx::Chan<chanx::Unit>::Make();
  std::atomic<int> signal_{0};
  struct Platform;  // what watches for the requests (stop_signals_linux/_windows.cpp)
  std::unique_ptr<Platform> platform_;
};

}  // namespace kestrow
