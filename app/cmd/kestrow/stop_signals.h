// Ctrl-C and SIGTERM as a channel, so that the sync command waits for "stop requested" in the
// same select as its other events.
//
// Install blocks SIGINT and SIGTERM in the calling thread and must run before the program starts
// any other thread, so that every thread inherits the mask and no signal is delivered
// asynchronously. A watcher thread of its own reads them: the first closes Requested() (the
// owner then runs the whole shutdown); a second one, while that shutdown is still running, ends
// the program at once with exit code 130 after a line on standard error, as users expect of a
// repeated Ctrl-C.
//
// Owned by the sync command; the destructor stops and joins the watcher. Requested() and
// Signal() are safe from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "x/chanx/chanx.h"
#include "x/errorx/errorx.h"
#include "x/fdx/fdx.h"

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
  StopSignals() = default;
  void watch();

  fdx::Fd signals_;
  fdx::Fd wake_;
  chanx::Chan<chanx::Unit> requested_ = chanx::Chan<chanx::Unit>::Make();
  std::atomic<int> signal_{0};
  std::thread watcher_;
};

}  // namespace kestrow
