#include "x/windowsx/cfapi/workers_linux.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "x/chanx/chanx.h"
#include "x/windowsx/cfapi/boost_linux.h"
#include "x/windowsx/cfapi/ondemand_linux.h"

namespace cfapi::linux_layer {

struct Workers::State {
  contextx::Sync ctx;
  Options options;
  // Jobs handed to idle threads. Only a job that an idle thread was counted for is put here, so
  // it never holds more than maxIdle and a send never waits.
  chanx::Chan<std::function<void()>> jobs;
  std::mutex mu;
  int idle = 0;  // threads waiting for a job and not yet handed one; guarded by mu
};

namespace {

int NiceOfThisThread() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return errno == 0 ? nice : 0;
}

}  // namespace

void Workers::Work(const std::shared_ptr<State>& s, std::function<void()> job) {
  const int nice = NiceOfThisThread();
  for (;;) {
    job();
    job = nullptr;  // what the job captured goes now, not when the next one comes
    LeaveFetchRaises();
    // A job that changed its thread's priority: put back, or (without the right to raise it
    // again) the thread ends rather than run later jobs below the others.
    if (NiceOfThisThread() != nice &&
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice) != 0) {
      return;
    }
    {
      std::lock_guard lock(s->mu);
      if (s->idle >= s->options.maxIdle || s->ctx.Err()) return;
      ++s->idle;
    }
    if (s->options.idle) s->options.idle();
    const int fired = chanx::Select({chanx::Recv(s->jobs, &job), chanx::Recv(s->ctx.Done())});
    if (fired == 0) continue;
    // Stopped. A job may have been handed to this thread (or to another idle one that has
    // ended) just before: it still runs.
    std::lock_guard lock(s->mu);
    auto handed = s->jobs.TryRecv();
    if (!handed) {
      --s->idle;
      return;
    }
    job = std::move(*handed);
  }
}

Workers::Workers(contextx::Sync ctx, Options options) : state_(std::make_shared<State>()) {
  state_->ctx = std::move(ctx);
  state_->options = std::move(options);
  state_->jobs = chanx::Chan<std::function<void()>>::Make(
      static_cast<std::size_t>(std::max(state_->options.maxIdle, 1)));
}

errorx::Error Workers::Go(std::function<void()> job) const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->idle > 0) {
      --state_->idle;
      state_->jobs.Send(std::move(job));
      return {};
    }
  }
  return GoAtNormalPriority(
      state_->ctx, [s = state_, job = std::move(job)]() mutable { Work(s, std::move(job)); });
}

}  // namespace cfapi::linux_layer
