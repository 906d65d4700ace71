// The tasks of file-system event handling: the watcher intake, the event worker and the
// shutdown task, and the pause and start signals of the worker.
#include <chrono>
#include <exception>
#include <optional>

#include "app/internal/controller/user/discover/internal.h"
#include "x/logx/logx.h"

namespace discover {
namespace {

using namespace std::chrono_literals;

// How long an event waits in the queue, so that repeats collapse.
constexpr clockx::Duration kEventDelay = 2s;
// Changes the intake takes from the watcher in one go at most.
constexpr std::size_t kIntakeAtOnce = 256;

errorx::Error handOver(const chanx::Chan<chanx::Unit>& signal, const contextx::Sync& ctx) {
  chanx::Unit token;
  if (chanx::Select({chanx::Send(signal, &token), chanx::Recv(ctx.Done())}) == 1) return ctx.Err();
  return {};
}

}  // namespace

handle::~handle() {
  // The event tasks use this record: they end, and are waited for, before it goes.
  if (stopOwn_) stopOwn_();
}

errorx::Error handle::Pause(const contextx::Sync& ctx) {
  return handOver(pauseEvent_, ctx);
}

errorx::Error handle::Start(const contextx::Sync& ctx) {
  return handOver(startEvent_, ctx);
}

errorx::Error handle::startEvents() {
  if (!o_.newWatcher) return {};
  if (!o_.lfs || !o_.checkChangesQueue || !o_.hydrationChecks) {
    return errorx::New("watching needs the local listing and the check and hydration queues");
  }
  auto w = o_.newWatcher();
  if (!w) return w.error();
  fsWatcher_ = std::move(*w);
  // A storage folder that cannot be watched shows up as missing events, not as a failed start.
  (void)fsWatcher_->Add(o_.pathx->GetUserPath());

  std::tie(own_, stopOwn_) = ctx_.WithCancel();
  auto [queueCtx, stopQueue] = own_.WithCancel();
  events_ = queuex::NewQueue<std::string, windowsx::FSEvent>(queueCtx, {.Delay = kEventDelay});
  auto [workCtx, stopWork] = own_.WithCancel();
  errorx::Error err = contextx::Go(workCtx, [this, workCtx] { intake(workCtx); });
  if (!err) {
    err = contextx::Go(workCtx, [this, workCtx, stopQueue] {
      eventWorker(workCtx);
      // Events still waiting are dropped: the next walk finds their changes.
      stopQueue();
    });
  }
  if (!err) err = contextx::Go(own_, [this, stopWork] { shutdown(stopWork); });
  if (err) {
    // What did start is stopped again, so a failed start leaves no task behind.
    stopOwn_();
    return err;
  }
  return {};
}

void handle::intake(const contextx::Sync& ctx) {
  chanx::Chan<windowsx::FSEvent> events = fsWatcher_->Events();
  chanx::Chan<errorx::Error> errors = fsWatcher_->Errors();
  for (;;) {
    windowsx::FSEvent e;
    errorx::Error err;
    bool ok = true;
    const int fired = chanx::Select(
        {chanx::Recv(ctx.Done()), chanx::Recv(events, &e, &ok), chanx::Recv(errors, &err, &ok)});
    if (fired == 0) return;
    if (!ok) {
      // Closed by the shutdown task: a nil channel is never ready again.
      if (fired == 1) {
        events = {};
      } else {
        errors = {};
      }
      continue;
    }
    if (fired == 2) {
      logx::Error("Error watching fs", logx::String("user", o_.sub), logx::Err(err));
      continue;
    }
    queueEvent(e);
    // Changes that arrived meanwhile are taken without waiting again: making a folder's
    // placeholders reports hundreds of them within moments.
    for (std::size_t taken = 1; taken < kIntakeAtOnce; ++taken) {
      std::optional<windowsx::FSEvent> more = events.TryRecv();
      if (!more) break;
      queueEvent(*more);
    }
  }
}

void handle::queueEvent(const windowsx::FSEvent& e) {
  if (auto added = events_->Add(own_, std::make_shared<const eventItem>(e)); !added) {
    logx::Error("Error adding event to queue", logx::String("user", o_.sub),
                logx::String("os_path", e.Name), logx::Err(added.error()));
  }
}

void handle::eventWorker(const contextx::Sync& ctx) {
  for (;;) {
    try {
      eventLoop(ctx);
      return;
    } catch (const std::exception& e) {
      logx::Error("Fs event worker crashed! Restarting", logx::String("user", o_.sub),
                  logx::String("error", e.what()));
    } catch (...) {
      logx::Error("Fs event worker Restarting", logx::String("user", o_.sub));
    }
  }
}

void handle::eventLoop(const contextx::Sync& ctx) {
  for (;;) {
    queuex::ItemPtr<std::string, windowsx::FSEvent> item;
    const int fired = chanx::Select(
        {chanx::Recv(ctx.Done()), chanx::Recv(events_->Out(), &item), chanx::Recv(pauseEvent_)});
    if (fired == 0) return;
    if (fired == 1) {
      auto [batchCtx, stopBatch] = ctx.WithCancel();
      const contextx::StopOnExit stopper(stopBatch);
      handleBatch(batchCtx, item->Value());
      continue;
    }
    // Paused: events wait in the queue until the start signal.
    if (chanx::Select({chanx::Recv(startEvent_), chanx::Recv(ctx.Done())}) == 1) return;
  }
}

void handle::shutdown(const contextx::StopFunc& stopWork) {
  logx::Info("Starting fs watcher", logx::String("user", o_.sub));
  own_.Done().Recv();
  // The watcher drops an event it is waiting to deliver when closed, so no consumer is needed
  // while it closes.
  (void)fsWatcher_->Close();
  stopWork();
  logx::Info("Stopping fs watcher", logx::String("user", o_.sub));
}

}  // namespace discover
