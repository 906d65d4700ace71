// Package workers: the pools of tasks that drain one session's queues.
//
//   decision watcher  1 task   hands decisions out of the decision tree (on its new-item signal
//                              and once a second) and routes them to the decision or upload queue
//   decision workers  80 tasks carry out decisions other than uploads; each runs on a stack deep
//                              enough for the re-check of the deepest folder tree
//   hydration workers 4 tasks  bring paths of the hydration queue in line with their pin state;
//                              an unsettled path comes back through a retry queue after 10 s;
//                              paths falling due together are checked in runs by one worker
//   upload workers    20 tasks carry out uploads
//
// A fault (an exception) inside one piece of work is caught and logged, and the task goes on
// with its next item, so one bad item never shrinks a pool; the item itself is dropped. Every
// pool has a stopper task registered on the session context: when the session context ends it
// cancels the pool and waits until every task of the pool has ended, so the session's stop
// returns only after the current items are over (and no hydration check runs on a closed
// database). Items still queued are dropped.
//
// Ownership: the pools share ownership of what they are given; the item database must stay open
// until the session context's stop has returned. Threads: the New functions are called once each
// by the session's assembly; they start their tasks and return at once.
#pragma once

#include <memory>
#include <string>

#include "app/internal/controller/user/decision/decision.h"
#include "app/internal/controller/user/decision_storage/decision_storage.h"
#include "app/internal/controller/user/hydration/hydration.h"
#include "app/internal/controller/user/path/path.h"
#include "app/internal/db/idb/idb.h"
#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"
#include "x/queuex/queuex.h"

namespace workers {

using StringQueue = queuex::Queue<std::string, std::string>;
using DecisionQueue = queuex::Queue<std::string, treesync::Decision>;

// Starts the decision watcher and the 80 decision workers on a child of ctx, and their stopper.
// An error when a task could not be started; the tasks that did start run until ctx ends.
[[nodiscard]] errorx::Error NewDecisionWorkers(const contextx::Sync& ctx,
                                               std::shared_ptr<decision_storage::Handle> tree,
                                               std::shared_ptr<DecisionQueue> decisionQueue,
                                               std::shared_ptr<decision::Handle> dh,
                                               std::string sub);

// Starts the 4 hydration workers, their retry queue and their stopper. A path is settled when
// the database does not know it, when its item is not committed yet, or when its hydration
// check says so; otherwise it is checked again 10 s later. A worker that receives a path also
// checks the paths of the same queue falling due within 200 ms of it (up to 32 in all); a run
// that has taken longer than 100 ms hands the paths it has left to the other workers.
[[nodiscard]] errorx::Error NewHydrationWorker(const contextx::Sync& ctx,
                                               std::shared_ptr<hydration::Handle> h,
                                               std::shared_ptr<StringQueue> hydrationQueue,
                                               std::shared_ptr<path::Path> pathx, idb::DB* udb,
                                               std::string sub);

// Starts the 20 upload workers and their stopper.
[[nodiscard]] errorx::Error NewUploadWorker(const contextx::Sync& ctx,
                                            std::shared_ptr<decision::Handle> dh,
                                            std::shared_ptr<DecisionQueue> uploadQueue,
                                            std::string sub);

}  // namespace workers
