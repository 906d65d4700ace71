// The threads that run a connection's callbacks and the layer's own waits for other programs.
//
// Starting a thread costs 100 to 200 µs on a busy machine, and every fetch used to start two:
// the provider's callback and a thread that waited for the fetch's end. A program's first read
// of a placeholder waits for both. Workers keeps the threads instead: a job goes to a thread
// that is idle, and only when none is idle is a new one started. A job never waits for another
// one (a provider's callback may block for as long as it likes), and up to maxIdle threads stay
// for the next jobs; any more end as their job ends.
//
// Every job starts at the priority the pool's threads started at: a thread raised by a fetch
// (see boost_linux.h), or set otherwise by a job, is put back before it takes the next job.
// Threads that Go starts from the access listener begin at the process's own priority (see
// GoAtNormalPriority).
//
// The threads are tasks of ctx: once it is cancelled the idle ones end, and a job given after
// that still runs, on a thread of its own. Stopping ctx waits for every job. All members may be
// called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"

namespace cfapi::linux_layer {

class Workers {
 public:
  struct Options {
    // Threads kept waiting for jobs; any more end as their job ends.
    int maxIdle = 4;
    // Test seam: called on a thread that has finished its job and from now on waits for the
    // next one (a Go from then on hands its job to a waiting thread).
    std::function<void()> idle;
  };

  explicit Workers(contextx::Sync ctx) : Workers(std::move(ctx), Options{}) {}
  Workers(contextx::Sync ctx, Options options);

  // Runs job on an idle thread, or on a new one; job must not throw. An error, with job not
  // run, when no thread could be started.
  errorx::Error Go(std::function<void()> job) const;

 private:
  struct State;
  // A thread of the pool: runs job, then the jobs handed to it while it waits idle.
  static void Work(const std::shared_ptr<State>& s, std::function<void()> job);
  std::shared_ptr<State> state_;
};

}  // namespace cfapi::linux_layer
