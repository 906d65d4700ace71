#include "x/walkx/walkx.h"

#include <exception>
#include <utility>

#include "x/chanx/chanx.h"

namespace walkx {
namespace {

struct answer {
  std::string node;
  Visit visit;
};

// Visits one node on the calling task and hands the answer to the coordinator, unless the walk
// ended meanwhile; then frees the node's slot.
void visitOne(const contextx::Sync& dispatchCtx, const VisitFunc& visit, const std::string& node,
              const chanx::Chan<answer>& answers, const chanx::Chan<chanx::Unit>& slots) {
  auto [nodeCtx, stopNode] = dispatchCtx.WithCancel();
  answer a{.node = node, .visit = {}};
  try {
    a.visit = visit(nodeCtx, node);
  } catch (const std::exception& e) {
    a.visit = Visit{.err = errorx::New(std::string("visiting a node failed: ") + e.what())};
  } catch (...) {
    a.visit = Visit{.err = errorx::New("visiting a node failed")};
  }
  chanx::Select({chanx::Recv(nodeCtx.Done()), chanx::Send(answers, &a)});
  stopNode();
  (void)slots.TryRecv();
}

// Starts a task for every queued node while a slot is free, until the walk ends.
void dispatch(const contextx::Sync& dispatchCtx, const VisitFunc& visit,
              const chanx::Chan<std::string>& toVisit, const chanx::Chan<answer>& answers,
              const chanx::Chan<chanx::Unit>& slots) {
  for (;;) {
    std::string next;
    if (chanx::Select({chanx::Recv(dispatchCtx.Done()), chanx::Recv(toVisit, &next)}) == 0) {
      return;
    }
    chanx::Unit slot;
    if (chanx::Select({chanx::Recv(dispatchCtx.Done()), chanx::Send(slots, &slot)}) == 0) {
      return;
    }
    const errorx::Error err =
        contextx::Go(dispatchCtx, [dispatchCtx, &visit, answers, slots, node = next] {
          visitOne(dispatchCtx, visit, node, answers, slots);
        });
    if (err) {
      // The node is answered as failed, so the walk ends with the error.
      (void)slots.TryRecv();
      answer a{.node = std::move(next), .visit = Visit{.err = err}};
      chanx::Select({chanx::Recv(dispatchCtx.Done()), chanx::Send(answers, &a)});
    }
  }
}

}  // namespace

errorx::Error Walk(const contextx::Sync& ctx, const std::string& root, const VisitFunc& visit,
                   const Options& options) {
  auto toVisit = chanx::Chan<std::string>::Make(options.capacity);
  auto answers = chanx::Chan<answer>::Make(options.capacity);
  auto slots = chanx::Chan<chanx::Unit>::Make(options.tasks);
  // The dispatcher and the visits run on the dispatch context: stopping it at the end waits for
  // all of them. `visit` is captured by reference: it outlives every task.
  auto [dispatchCtx, stopDispatch] = ctx.WithCancel();
  const errorx::Error started =
      contextx::Go(dispatchCtx, [dispatchCtx, &visit, toVisit, answers, slots] {
        dispatch(dispatchCtx, visit, toVisit, answers, slots);
      });
  if (started) {
    stopDispatch();
    return started;
  }

  errorx::Error result;
  std::int64_t done = 0;
  std::int64_t queued = 1;
  toVisit.Send(root);
  while (done != queued && !result) {
    answer a;
    if (chanx::Select({chanx::Recv(ctx.Done()), chanx::Recv(answers, &a)}) == 0) {
      result = ctx.Err();
      break;
    }
    ++done;
    if (a.visit.err) {
      result = a.visit.err;
      break;
    }
    for (std::string& child : a.visit.next) {
      if (chanx::Select({chanx::Recv(ctx.Done()), chanx::Send(toVisit, &child)}) == 0) {
        result = ctx.Err();
        break;
      }
      ++queued;
    }
    if (!result && options.progress) options.progress(done, queued);
  }
  stopDispatch();
  return result;
}

}  // namespace walkx
