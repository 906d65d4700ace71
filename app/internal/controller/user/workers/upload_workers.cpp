// The upload workers.
#include <utility>
#include <vector>

#include "app/internal/controller/user/workers/internal.h"
#include "app/internal/controller/user/workers/workers.h"
#include "x/logx/logx.h"

namespace workers {
namespace {

// Each worker handles one item at a time, so at most 20 uploads run at once.
constexpr int kUploadWorkers = 20;

struct uploadPool {
  std::shared_ptr<decision::Handle> dh;
  std::shared_ptr<DecisionQueue> queue;
  std::string sub;
};

void uploadWorker(const uploadPool& p, const contextx::Sync& ctx) {
  restartingTask(
      [&] {
        for (;;) {
          decision::DecisionItem item;
          // Index 0 is the session context ending: the loop returns normally, so restartingTask
          // ends instead of running it again.
          if (chanx::Select({chanx::Recv(ctx.Done()), chanx::Recv(p.queue->Out(), &item)}) == 0) {
            return;
          }
          // Each upload gets a child context that is stopped when the iteration ends, whether the
          // upload returns or throws.
          auto [c, stop] = ctx.WithCancel();
          contextx::StopOnExit stopper(stop);
          p.dh->HandleDecisionUploadLocal(c, item);
        }
      },
      [&](const std::exception_ptr& fault) {
        if (faultIsError(fault)) {
          const std::string text = contextx::FaultText(fault);
          logx::Error("Upload worker crashed! Restarting", logx::String("user", p.sub),
                      logx::String("error", text));
        } else {
          logx::Error("Upload worker! Restarting", logx::String("user", p.sub));
        }
      });
}

}  // namespace

errorx::Error NewUploadWorker(const contextx::Sync& ctx, std::shared_ptr<decision::Handle> dh,
                              std::shared_ptr<DecisionQueue> uploadQueue, std::string sub) {
  logx::Info("Starting upload workers", logx::String("user", sub));
  auto pool = std::make_shared<const uploadPool>(
      uploadPool{.dh = std::move(dh), .queue = std::move(uploadQueue), .sub = std::move(sub)});

  // Each worker runs on a context of its own that counts it; stopping it waits for the upload
  // under way.
  std::vector<contextx::StopFunc> stops;
  errorx::Error firstErr;
  // Starting stops at the first failure; the workers already started keep running and are still
  // listed in stops.
  for (int i = 0; i < kUploadWorkers && !firstErr; ++i) {
    auto [w, stopW] = ctx.WithCancel();
    stops.push_back(stopW);
    firstErr = contextx::Go(w, [pool, w] { uploadWorker(*pool, w); });
  }

  // The stopper captures pool and stops, so sub stays valid for its log and every started worker
  // is stopped when ctx ends.
  const errorx::Error stopperErr = contextx::Go(ctx, [ctx, pool, stops] {
    ctx.Done().Recv();
    for (const contextx::StopFunc& stop : stops) stop();
    logx::Info("Stopping upload workers", logx::String("user", pool->sub));
  });
  // Without a stopper, nothing else would stop the started workers, so they are stopped here
  // before returning.
  if (stopperErr) {
    for (const contextx::StopFunc& stop : stops) stop();
    return errorx::Wrap("error starting the upload workers' stopper", stopperErr);
  }
  if (firstErr) return errorx::Wrap("error starting upload workers", firstErr);
  return {};
}

}  // namespace workers
