#include "x/windowsx/cfapi/workers_linux.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "x/chanx/chanx.h"
#include "x/windowsx/cfapi/boost_linux.h"
#include "x/windowsx/cfapi/ondemand_linux.h"

namespace cfapi::linux_layer {

struct Workers::State {
  contextx::Sync ctx;
  int maxIdle = 0;
  // A hand-over: a send succeeds only while a thread waits for a job.
  chanx::Chan<std::function<void()>> jobs = chanx::Chan<std::function<void()>>::Make(0);
  std::atomic<int> idle{0};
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
    if (s->idle.fetch_add(1) >= s->maxIdle) {
      --s->idle;
      return;
    }
    const int fired = chanx::Select({chanx::Recv(s->jobs, &job), chanx::Recv(s->ctx.Done())});
    --s->idle;
    if (fired != 0) return;
  }
}

Workers::Workers(contextx::Sync ctx, int maxIdle) : state_(std::make_shared<State>()) {
  state_->ctx = std::move(ctx);
  state_->maxIdle = maxIdle;
}

errorx::Error Workers::Go(std::function<void()> job) const {
  if (chanx::TrySelect({chanx::Send(state_->jobs, &job)}) == 0) return {};
  return GoAtNormalPriority(
      state_->ctx, [s = state_, job = std::move(job)]() mutable { Work(s, std::move(job)); });
}

}  // namespace cfapi::linux_layer
