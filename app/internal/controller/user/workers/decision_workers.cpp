// The decision watcher and the decision workers.
#include <chrono>
#include <utility>

#include "app/internal/controller/user/workers/internal.h"
#include "app/internal/controller/user/workers/workers.h"
#include "engine/stack_thread.h"
#include "x/logx/logx.h"

namespace workers {
namespace {

using namespace std::chrono_literals;

// The number of tasks that take decisions from the queue at the same time.
constexpr int kDecisionWorkers = 80;
// How often the watcher looks at the tree when no new-item signal has come.
constexpr clockx::Duration kWatchPeriod = 1s;

// Shared read-only by every task of the pool; cancelling d ends them all.
struct decisionPool {
  contextx::Sync d;  // the pool's own context; every task registers on it
  std::shared_ptr<decision_storage::Handle> tree;
  std::shared_ptr<DecisionQueue> queue;
  std::shared_ptr<decision::Handle> dh;
  std::string sub;
};

void handleOne(const decisionPool& p, const decision::DecisionItem& item) {
  const treesync::Decision& d = item->Value();
  if (logx::Enabled(logx::Level::kDebug)) {
    const std::string why = d.Why.ToJSONString();
    logx::Debug("Processing item", logx::String("user", p.sub),
                logx::String("relative_path", d.RelativePath),
                logx::String("decision", treesync::ToString(d.Flag)), logx::RawJSON("why", why));
  }
  // Each decision gets its own child context, which is stopped when handleOne returns or throws.
  auto [c, stop] = p.d.WithCancel();
  contextx::StopOnExit stopper(stop);
  p.dh->HandleDecisionNotUpload(c, item);
}

void decisionWorker(const decisionPool& p) {
  // Takes queued decisions until the pool's context ends; a fault is passed to the second
  // callable, which logs it.
  restartingTask(
      [&] {
        for (;;) {
          decision::DecisionItem item;
          // Index 0 is the Done channel, so a result of 0 means the pool is stopping.
          if (chanx::Select({chanx::Recv(p.d.Done()), chanx::Recv(p.queue->Out(), &item)}) == 0) {
            return;
          }
          handleOne(p, item);
        }
      },
      [&](const std::exception_ptr& fault) {
        const std::string text = contextx::FaultText(fault);
        logx::Error("Decision worker crashed! Restarting", logx::String("user", p.sub),
                    logx::String("recover", text));
      });
}

// Hands out everything the tree lets run now, one decision at a time.
void dispatchAll(const decisionPool& p) {
  for (;;) {
    // A fresh context for each decision, stopped at the end of each pass.
    auto [c, stop] = p.d.WithCancel();
    contextx::StopOnExit stopper(stop);
    auto next = p.tree->GetNext(c);
    if (!next) {
      // Running out of decisions is the normal end of a round and is logged only at debug level;
      // other failures are logged as errors unless the pool's context has ended, which keeps
      // shutdown quiet.
      if (errorx::Is(next.error(), decision_storage::ErrNoNextDecision)) {
        logx::Debug("Error getting next decision", logx::String("user", p.sub),
                    logx::Err(next.error()));
      } else if (!c.Err()) {
        logx::Error("Error getting next decision", logx::String("user", p.sub),
                    logx::Err(next.error()));
      }
      return;
    }
    p.dh->HandleDecision(c, *next);
  }
}

void decisionWatcher(const decisionPool& p) {
  // The tick is a fallback for a missed signal. It outlives restarts, so the rhythm goes on.
  clockx::Ticker ticker = p.d.Clock().NewTicker(kWatchPeriod);
  restartingTask(
      [&] {
        for (;;) {
          // Wakes on the pool's end, on the tree's new-item signal or on the tick; the last two
          // both lead to one dispatch round.
          const int got = chanx::Select(
              {chanx::Recv(p.d.Done()), chanx::Recv(p.tree->NewItem()), chanx::Recv(ticker.C())});
          if (got == 0) break;
          dispatchAll(p);
        }
        logx::Info("Stopping decision watcher", logx::String("user", p.sub));
      },
      [&](const std::exception_ptr& fault) {
        // The fault's text is logged only when faultIsError accepts it.
        if (faultIsError(fault)) {
          const std::string text = contextx::FaultText(fault);
          logx::Error("Decision watcher crashed! Restarting", logx::String("user", p.sub),
                      logx::String("error", text));
        } else {
          logx::Error("Decision watcher crashed! Restarting", logx::String("user", p.sub));
        }
      });
}

}  // namespace

errorx::Error NewDecisionWorkers(const contextx::Sync& ctx,
                                 std::shared_ptr<decision_storage::Handle> tree,
                                 std::shared_ptr<DecisionQueue> decisionQueue,
                                 std::shared_ptr<decision::Handle> dh, std::string sub) {
  logx::Info("Starting decision workers", logx::String("user", sub));
  // The pool's own context, a child of ctx, on which every task registers.
  auto [d, stopD] = ctx.WithCancel();
  auto pool = std::make_shared<const decisionPool>(decisionPool{.d = d,
                                                                .tree = std::move(tree),
                                                                .queue = std::move(decisionQueue),
                                                                .dh = std::move(dh),
                                                                .sub = std::move(sub)});

  errorx::Error firstErr;
  // Launching stops at the first failed Go, and the watcher starts only when all 80 workers did.
  for (int i = 0; i < kDecisionWorkers && !firstErr; ++i) {
    // Each worker runs its loop on a thread with the engine's check stack size; a failure to run
    // there is only logged.
    firstErr = contextx::Go(d, [pool] {
      // A folder decision's re-check walks the whole subtree by recursion.
      if (auto err = treesync::RunWithStack(treesync::kCheckStackBytes,
                                            [&pool] { decisionWorker(*pool); })) {
        logx::Error("Error starting decision worker", logx::String("user", pool->sub),
                    logx::Err(err));
      }
    });
  }
  if (!firstErr) firstErr = contextx::Go(d, [pool] { decisionWatcher(*pool); });

  // Registered on ctx, not on d, so it waits for the session's end and then stops the whole pool;
  // it keeps the pool alive in the meantime.
  const errorx::Error stopperErr = contextx::Go(ctx, [ctx, pool, stopD] {
    ctx.Done().Recv();
    logx::Info("Stopping decision workers", logx::String("user", pool->sub));
    stopD();
  });
  if (stopperErr) {
    // Without its stopper the pool would outlive nothing it may: stop it now.
    stopD();
    return errorx::Wrap("error starting the decision workers' stopper", stopperErr);
  }
  // Reported only after the stopper is running, so workers started before the failure still stop
  // when ctx ends.
  if (firstErr) return errorx::Wrap("error starting decision workers", firstErr);
  return {};
}

}  // namespace workers
