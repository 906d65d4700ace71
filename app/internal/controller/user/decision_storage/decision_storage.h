// Package decision_storage: the decision tree queue between the engine and the workers.
//
// Pending decisions are stored in a tree whose levels are the segments of their paths
// ("/home/a/b.txt" is home -> a -> b.txt below the root). GetNext hands out a decision only
// when no ancestor holds one, so a folder's decision is handed out, carried out and cleared
// before anything below it; decisions of unrelated subtrees are handed out by successive calls
// without waiting for each other. A decision is handed out at most once until Succeed clears
// it or Failed drops it with everything below it. Adding a decision for a path that already
// holds one replaces it: the newest decision for a path is the one that runs.
//
// Completions (Succeed, Failed) act only when they match the node's stored decision (same
// flag, folder flag and etag); otherwise they change nothing and report no error. One case
// differs: when a decision was replaced while it was handed out, the completion of the
// handed-out one releases the node, so the newer decision is handed out next instead of the
// node staying blocked.
//
// Ownership: the queue stores its own copies of added decisions; GetNext returns a copy.
// Threads: every operation may be called from any thread. Add, GetNext, Succeed and Failed take
// the tree's lock, waiting for it together with the caller's context; Length and NewItem never
// wait. With a length callback, New starts a reporter task on ctx that calls it once a second
// with Length() until ctx ends.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/decision.h"
#include "x/chanx/chanx.h"
#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"

namespace decision_storage {

// GetNext found nothing that may run now ("No next decision").
extern const errorx::Error ErrNoNextDecision;
// Add was given a path that names no item below the root: empty, "/", not starting with "/",
// or holding an empty segment.
extern const errorx::Error ErrInvalidPath;

class Handle {
 public:
  virtual ~Handle() = default;

  // Stores a copy of d at its path, replacing any decision stored there, and signals NewItem.
  // Fails with the context's error when ctx ends before the lock is taken, or ErrInvalidPath.
  virtual errorx::Error Add(const contextx::Sync& ctx, const treesync::Decision& d) = 0;

  // Writes the tree to out (standard output by default), for diagnostics. Takes no lock: call
  // it only while nothing else uses the queue.
  virtual void DebugPrintTree(std::ostream& out) const = 0;
  void DebugPrintTree() const;

  // Gives up d and drops every decision pending below it. Fails only with the context's error.
  virtual errorx::Error Failed(const contextx::Sync& ctx, const treesync::Decision& d) = 0;

  // Hands out one decision that may run now and marks it as under way; ErrNoNextDecision when
  // there is none, or the context's error.
  virtual errorx::Result<treesync::Decision> GetNext(const contextx::Sync& ctx) = 0;

  // The number of pending decisions, handed out or not.
  virtual std::int64_t Length() const = 0;

  // Receives a token when there may be something to hand out. Tokens do not add up: a
  // consumer that takes one must call GetNext until it reports ErrNoNextDecision.
  virtual const chanx::Chan<chanx::Unit>& NewItem() const = 0;

  // Clears d after it was carried out; the decisions below its path may then be handed out.
  // Fails only with the context's error.
  virtual errorx::Error Succeed(const contextx::Sync& ctx, const treesync::Decision& d) = 0;

  // Succeed of each of ds, in order, with one error per decision. The queue clears them under
  // one hold of its lock and signals NewItem once, so a worker that carried out many decisions
  // together wakes the dispatcher once instead of once for each.
  virtual std::vector<errorx::Error> SucceedEach(const contextx::Sync& ctx,
                                                 std::span<const treesync::Decision> ds) {
    std::vector<errorx::Error> out;
    out.reserve(ds.size());
    for (const treesync::Decision& d : ds) out.push_back(Succeed(ctx, d));
    return out;
  }
};

// Reports the number of pending decisions.
using LengthCallback = std::function<void(std::int64_t)>;

// A new, empty queue for the user authId (written into log entries as "user"). With a
// callback, a reporter task registered on ctx calls it with Length() every second of ctx's
// clock, the first time one second after New, until ctx ends.
std::shared_ptr<Handle> New(const contextx::Sync& ctx, std::string authId,
                            LengthCallback lengthCallback = nullptr);

}  // namespace decision_storage
