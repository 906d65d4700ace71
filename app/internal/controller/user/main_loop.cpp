/*
 * Runs one user session's main task. loopMainWithFail runs initialSyncRetry and then mainLoop, and
 * it turns any exception into a logged crash by returning true so its caller starts the cycle
 * again. initialSyncRetry waits 1 ms and then 10 s between attempts of initSync, which walks the
 * local tree and then runs the engine's initial sync. mainLoop takes folders from the checkChanges
 * queue, runs CheckChanges on each and queues a failed folder again. Engine calls go through
 * runCheck, and checking_ and initialSyncDone_ feed GetActivity.
 */
#include <chrono>
#include <exception>
#include <utility>

#include "app/internal/controller/user/stack_trace.h"
#include "app/internal/controller/user/user.h"
#include "engine/stack_thread.h"
#include "x/logx/logx.h"

namespace user {
namespace {

using namespace std::chrono_literals;

// The first attempt of the initial sync runs 1 ms after the cycle starts, and each failed attempt
// is followed by a 10 s wait.
constexpr clockx::Duration kFirstAttempt = 1ms;
constexpr clockx::Duration kRetryPeriod = 10s;

}  // namespace

handle::handle(Parts parts) : parts_(std::move(parts)) {}

// initSync and mainLoop call sync_ without checking it, so it is set before the main task runs.
void handle::SetSync(std::shared_ptr<treesync::Provider> sync) {
  sync_ = std::move(sync);
}

// Returns false when the session's context ended and true after a caught exception, which asks the
// caller to run a new cycle. initialSyncDone_ is cleared so each cycle reports its own initial
// sync.
bool handle::loopMainWithFail() {
  const std::string& authId = parts_.info.authId;
  initialSyncDone_ = false;
  try {
    // When initialSyncRetry reports the context ended, mainLoop is skipped.
    if (!initialSyncRetry()) mainLoop();
    logx::Info("Stopping watching user", logx::String("user", authId));
    return false;
  } catch (const std::exception& e) {
    // The exception skipped the lines that reset checking_, so it is cleared here.
    checking_ = false;
    const std::string trace = currentStackTrace();
    logx::Error("User watcher crashed! Restarting", logx::String("user", authId),
                logx::String("stacktrace", trace), logx::String("recover", e.what()));
  } catch (...) {
    checking_ = false;
    const std::string trace = currentStackTrace();
    logx::Error("User watcher crashed! Restarting", logx::String("user", authId),
                logx::String("stacktrace", trace), logx::String("recover", "unknown fault"));
  }
  return true;
}

bool handle::initialSyncRetry() {
  const contextx::Sync& ctx = parts_.ctx;
  clockx::Timer timer = ctx.Clock().NewTimer(kFirstAttempt);
  for (;;) {
    // Index 0 is the context's end, which stops the retries without another attempt.
    if (chanx::Select({chanx::Recv(ctx.Done()), chanx::Recv(timer.C())}) == 0) {
      timer.Stop();
      return true;
    }
    // The timer fires at 1 ms for the first attempt, and each failure re-arms it for 10 s, so
    // attempts run at 1 ms, 10.001 s, 20.001 s and so on.
    if (initSync()) return false;
    logx::Debug("Error performing the initial sync waiting 10 secons",
                logx::String("user", parts_.info.authId));
    timer = ctx.Clock().NewTimer(kRetryPeriod);
  }
}

bool handle::initSync() {
  const std::string& authId = parts_.info.authId;
  // walkCtx is cancelled by stopper on every exit from initSync.
  auto [walkCtx, stopWalk] = parts_.ctx.WithCancel();
  contextx::StopOnExit stopper(stopWalk);
  logx::Info("Starting walking the local filesystem to update db data",
             logx::String("user", authId));
  checking_ = true;
  // The engine's initial sync runs only after the walk succeeds, so a walk error skips it
  // entirely.
  errorx::Error err = parts_.walk(walkCtx, "/");
  if (!err) {
    logx::Info("Doing initial sync", logx::String("user", authId));
    err = runCheck([&] { return sync_->DoInitialSync(parts_.ctx); });
    if (!err) {
      logx::Info("Initial sync done", logx::String("user", authId));
      initialSyncDone_ = true;
    }
  }
  checking_ = false;
  // A failure while walkCtx has ended, for example because the session is stopping, counts as done
  // and is not logged. initialSyncRetry then returns false and mainLoop exits at the ended
  // context.
  if (!err || walkCtx.Err()) return true;
  logx::Error("Error initSync", logx::String("user", authId), logx::Err(err));
  return false;
}

void handle::mainLoop() {
  const std::string& authId = parts_.info.authId;
  auto [loopCtx, stopLoop] = parts_.ctx.WithCancel();
  contextx::StopOnExit loopStopper(stopLoop);
  const auto& checkChanges = parts_.q.checkChanges;
  for (;;) {
    queuex::ItemPtr<std::string, std::string> item;
    // Index 0, the session's end, returns normally, and loopMainWithFail then logs the stop and
    // returns false.
    if (chanx::Select({chanx::Recv(parts_.ctx.Done()), chanx::Recv(checkChanges->Out(), &item)}) ==
        0) {
      return;
    }
    // Each check gets its own child context, which checkStopper cancels when the iteration ends.
    auto [checkCtx, stopCheck] = loopCtx.WithCancel();
    contextx::StopOnExit checkStopper(stopCheck);
    const std::string& folder = item->Value();
    checking_ = true;
    const errorx::Error err = runCheck([&] { return sync_->CheckChanges(checkCtx, folder); });
    checking_ = false;
    // Cancellation and deadline mean the session is stopping: nothing to report or retry.
    if (!err || err == contextx::ErrCanceled || err == contextx::ErrDeadlineExceeded) continue;
    logx::Error("Error checking changes", logx::String("user", authId),
                logx::String("relative_path", folder), logx::Err(err));
    // A failed folder is put back at once without delay. An error from Add is logged only while
    // the loop itself is still running.
    if (auto added = checkChanges->Add(checkCtx, item); !added && !loopCtx.Err()) {
      logx::Error("Error reinjecting fail checked change", logx::String("user", authId),
                  logx::String("relative_path", folder), logx::Err(added.error()));
    }
  }
}

// Reads the flags and the queue lengths without locking. A queue that is not set leaves its count
// at zero, and queuedDecisions adds the decision and upload queues together.
handle::Activity handle::GetActivity() const {
  Activity a;
  a.initialSyncDone = initialSyncDone_;
  a.checking = checking_;
  const queues& q = parts_.q;
  if (q.checkChanges) a.foldersToCheck = static_cast<std::int64_t>(q.checkChanges->Len());
  if (q.decisionTree) a.decisions = q.decisionTree->Length();
  if (q.decision) a.queuedDecisions += static_cast<std::int64_t>(q.decision->Len());
  if (q.upload) a.queuedDecisions += static_cast<std::int64_t>(q.upload->Len());
  if (q.hydration) a.hydrationChecks = static_cast<std::int64_t>(q.hydration->Len());
  return a;
}

// Runs check on a separate stack of kCheckStackBytes. An error from RunWithStack itself is
// returned in place of the check's result.
errorx::Error handle::runCheck(const std::function<errorx::Error()>& check) {
  errorx::Error result;
  std::exception_ptr fault;
  const errorx::Error started = treesync::RunWithStack(treesync::kCheckStackBytes, [&] {
    try {
      result = check();
    } catch (...) {
      // The exception is captured inside the lambda and rethrown after RunWithStack returns, so
      // loopMainWithFail's handlers see it.
      fault = std::current_exception();
    }
  });
  if (started) return started;
  if (fault) std::rethrow_exception(fault);
  return result;
}

}  // namespace user
