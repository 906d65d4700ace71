// The hydration workers and their retry queue.
#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "app/internal/controller/user/workers/internal.h"
#include "app/internal/controller/user/workers/workers.h"
#include "x/logx/logx.h"
#include "x/syncx/syncx.h"

namespace workers {
namespace {

using namespace std::chrono_literals;

constexpr int kHydrationWorkers = 4;
constexpr clockx::Duration kRetryDelay = 10s;
// A worker that receives a path also takes the paths of the same queue that fall due within
// kRunWindow, up to kRunLength in all, and checks them one after the other: every new
// placeholder brings one path, and handing each over alone would wake the queue's feeding task
// and a worker per path. A path is therefore checked at most kRunWindow before its delay ends.
constexpr std::size_t kRunLength = 32;
constexpr clockx::Duration kRunWindow = 200ms;
// A run whose checks have taken longer than this (a hydration waits for the file's content)
// hands the paths it has not checked yet to the other workers, so that one slow file does not
// hold back the rest.
constexpr clockx::Duration kRunBudget = 100ms;

struct hydrationPool {
  std::shared_ptr<hydration::Handle> h;
  std::shared_ptr<StringQueue> queue;
  std::shared_ptr<StringQueue> retry;
  std::shared_ptr<path::Path> pathx;
  idb::DB* udb = nullptr;
  std::string sub;
  // Paths whose check is running; keeps two workers off the same path.
  syncx::Map<std::string, bool> inProgress;
  // Paths of a run handed over to the other workers.
  chanx::Chan<queuex::ItemPtr<std::string, std::string>> handedOver =
      chanx::Chan<queuex::ItemPtr<std::string, std::string>>::Make(kHydrationWorkers * kRunLength);
};

bool anyPath(const std::string&) {
  return true;
}

// Whether nothing more needs doing for p now; folder is what the run of checks keeps of the
// folder it looked into last.
bool settled(hydrationPool& p, const std::string& path, hydration::FolderCache& folder) {
  auto item = p.udb->GetFileSystemItem(path);
  if (!item) {
    if (errorx::Is(item.error(), idb::ErrFsItemNotFound)) return true;
    // The session is stopping: leave the path to the next run.
    if (errorx::Is(item.error(), idb::ErrDatabaseNotOpen)) return false;
    logx::Error("Error getting db status for hydration item choice", logx::String("user", p.sub),
                logx::String("relativePath", path), logx::Err(item.error()));
    return false;
  }
  // Nothing is hydrated or dehydrated before the item is committed.
  if (item->Commited != treesync::CommitedFlag::CommitedYes) return true;
  return p.h->CheckHydrationInRun(p.pathx->NewRemotePath(path), folder);
}

// Whether p is settled, with p marked as under check meanwhile; nothing when another worker
// has it.
std::optional<bool> checkExclusively(hydrationPool& p, const std::string& path,
                                     hydration::FolderCache& folder) {
  // The look-up and the insertion are two steps: two workers taking the same path at the same
  // instant may both go on; the exclusive open of the hydration lets only one of them work.
  if (p.inProgress.Load(path)) return std::nullopt;
  p.inProgress.Store(path, true);
  struct release {
    hydrationPool& p;
    const std::string& path;
    ~release() { p.inProgress.Delete(path); }
  } releaser{p, path};
  return settled(p, path, folder);
}

void checkOne(hydrationPool& p, const contextx::Sync& ctx,
              const queuex::ItemPtr<std::string, std::string>& item,
              hydration::FolderCache& folder) {
  const std::string& path = item->Value();
  const std::optional<bool> done = checkExclusively(p, path, folder);
  if (!done || *done) return;
  // Queued again only once the path is released, so its next delivery is never taken for a
  // check still under way.
  auto [c, stop] = ctx.WithCancel();
  contextx::StopOnExit stopper(stop);
  if (auto added = p.retry->Add(c, item); !added && !ctx.Err()) {
    logx::Error("Error adding hydration item to the retry queue", logx::String("user", p.sub),
                logx::String("relative_path", path), logx::Err(added.error()));
  }
}

// Checks first and the paths of source that fall due with it, one after the other. The files
// of one folder mostly fall due together: the run reads them through their folder, opened once.
void checkRun(hydrationPool& p, const contextx::Sync& ctx,
              const queuex::ItemPtr<std::string, std::string>& first, StringQueue& source) {
  const clockx::MonoTime start = ctx.Clock().MonoNow();
  hydration::FolderCache folder;
  checkOne(p, ctx, first, folder);
  // Taken only now: a fault in the first check drops that path alone, as a fault always did.
  std::vector<queuex::ItemPtr<std::string, std::string>> run =
      source.TakeReady(anyPath, kRunLength - 1, kRunWindow);
  std::size_t next = 0;
  // A fault in one check drops that path; the paths after it go to the other workers.
  struct onFault {
    hydrationPool& p;
    const std::vector<queuex::ItemPtr<std::string, std::string>>& run;
    const std::size_t& next;
    const int faults = std::uncaught_exceptions();
    ~onFault() {
      if (std::uncaught_exceptions() == faults) return;
      for (std::size_t i = next + 1; i < run.size() && p.handedOver.TrySend(run[i]); ++i) {
      }
    }
  } handOverOnFault{p, run, next};
  for (; next < run.size(); ++next) {
    if (ctx.Err()) return;  // the paths left are dropped with the rest of the queues
    if (ctx.Clock().Since(start) > kRunBudget) {
      // What the hand-over cannot hold (every worker has handed over a run) is checked here.
      while (next < run.size() && p.handedOver.TrySend(run[next])) ++next;
      if (next == run.size()) return;
    }
    checkOne(p, ctx, run[next], folder);
  }
}

void hydrationWorker(const std::shared_ptr<hydrationPool>& p, const contextx::Sync& ctx) {
  restartingTask(
      [&] {
        for (;;) {
          queuex::ItemPtr<std::string, std::string> item;
          const int fired = chanx::Select(
              {chanx::Recv(ctx.Done()), chanx::Recv(p->queue->Out(), &item),
               chanx::Recv(p->retry->Out(), &item), chanx::Recv(p->handedOver, &item)});
          if (fired == 0) return;
          if (fired == 3) {
            hydration::FolderCache folder;
            checkOne(*p, ctx, item, folder);
            continue;
          }
          checkRun(*p, ctx, item, fired == 1 ? *p->queue : *p->retry);
        }
      },
      [&](const std::exception_ptr& fault) {
        if (faultIsError(fault)) {
          const std::string text = contextx::FaultText(fault);
          logx::Error("Hydration worker crashed! Restarting", logx::String("user", p->sub),
                      logx::String("error", text));
        } else {
          logx::Error("Hydration worker! Restarting", logx::String("user", p->sub));
        }
      });
}

}  // namespace

errorx::Error NewHydrationWorker(const contextx::Sync& ctx, std::shared_ptr<hydration::Handle> h,
                                 std::shared_ptr<StringQueue> hydrationQueue,
                                 std::shared_ptr<path::Path> pathx, idb::DB* udb, std::string sub) {
  logx::Info("Starting hydration workers", logx::String("user", sub));
  auto [q, stopQ] = ctx.WithCancel();
  auto pool = std::make_shared<hydrationPool>();
  pool->h = std::move(h);
  pool->queue = std::move(hydrationQueue);
  pool->retry = queuex::NewQueue<std::string, std::string>(
      q, {.Delay = kRetryDelay, .KeepPreviousDelay = false});
  pool->pathx = std::move(pathx);
  pool->udb = udb;
  pool->sub = std::move(sub);

  // Each worker runs on a context of its own, which counts it: stopping that context waits for
  // the worker's current check, so none runs once the session goes on closing the database.
  std::vector<contextx::StopFunc> stops;
  errorx::Error firstErr;
  for (int i = 0; i < kHydrationWorkers && !firstErr; ++i) {
    auto [w, stopW] = ctx.WithCancel();
    stops.push_back(stopW);
    firstErr = contextx::Go(w, [pool, w] { hydrationWorker(pool, w); });
  }

  const errorx::Error stopperErr = contextx::Go(ctx, [ctx, pool, stops, stopQ] {
    ctx.Done().Recv();
    for (const contextx::StopFunc& stop : stops) stop();
    stopQ();
    logx::Info("Stopping hydration workers", logx::String("user", pool->sub));
  });
  if (stopperErr) {
    for (const contextx::StopFunc& stop : stops) stop();
    stopQ();
    return errorx::Wrap("error starting the hydration workers' stopper", stopperErr);
  }
  if (firstErr) return errorx::Wrap("error starting hydration workers", firstErr);
  return {};
}

}  // namespace workers
