// Routing decisions to the worker queues, and one attempt at a decision other than an upload.

#include "app/internal/controller/user/decision/internal.h"

namespace decision {

// Callers wrap these with errorx::WrapAs and test for them with errorx::Is, so the identity of the
// object matters, not its text.
const errorx::Error ErrOperationInReadOnly = errorx::Sentinel("operation in read-only location");
const errorx::Error ErrLocalItemChanged = errorx::Sentinel("local item changed");

// Only wraps the options; no queue is read and no thread started until callers invoke the
// handlers.
std::shared_ptr<Handle> New(Options options) {
  return std::make_shared<handle>(std::move(options));
}

void handle::HandleDecision(const contextx::Sync& ctx, const treesync::Decision& d) {
  // The remote path is needed here only to decide whether the decision is worth logging.
  const path::RemotePath r = o_.pathx->NewRemotePath(d.RelativePath);
  // The reason is encoded only when the line is written: this runs once per decision.
  if (logx::Enabled(logx::Level::kDebug) && !o_.pathx->IgnoreDecisionActionPath(r)) {
    const std::string why = d.Why.ToJSONString();
    logx::Debug("Handling decision", logx::String("user", o_.sub),
                logx::String("relative_path", d.RelativePath),
                logx::String("decision", treesync::ToString(d.Flag)), logx::RawJSON("why", why));
  }
  // A failure to make the unique item drops the decision from the tree through Failed, so it is
  // not left handed out with no item on any queue.
  auto item = queuex::NewUniqueQueueItem(d);
  if (!item) {
    logx::Error("Error generating unique QueueItem", logx::String("user", o_.sub),
                logx::String("relative_path", d.RelativePath), logx::Err(item.error()));
    if (auto err = o_.decisionQueue->Failed(ctx, d)) {
      logx::Error("Error marking decision as failed", logx::String("user", o_.sub),
                  logx::String("relative_path", d.RelativePath),
                  logx::String("decision", treesync::ToString(d.Flag)), logx::Err(err));
    }
    return;
  }
  // Only uploads go to the upload queue; every other flag, including one runHandler does not know,
  // goes to the local decision queue.
  if (d.Flag == treesync::DecisionFlag::DecisionUploadLocal) {
    addToUploadQueue(ctx, *item);
  } else {
    addToLocalDecisionQueue(ctx, *item);
  }
}

void handle::addToUploadQueue(const contextx::Sync& ctx, const DecisionItem& item) const {
  // The child context is stopped by the guard on every way out, so whatever Add started with it
  // ends when this returns; a failed Add leaves the decision handed out and nothing here retries
  // it.
  auto [c, stop] = ctx.WithCancel();
  const contextx::StopOnExit guard{stop};
  if (auto r = o_.uploadQueue->Add(c, item); !r) {
    logx::Debug("Error adding decision to the upload queue", logx::String("user", o_.sub),
                logx::String("relative_path", item->Value().RelativePath), logx::Err(r.error()));
    return;
  }
  logx::Debug("Decision added to the upload queue", logx::String("user", o_.sub),
              logx::String("relative_path", item->Value().RelativePath));
}

void handle::addToLocalDecisionQueue(const contextx::Sync& ctx, const DecisionItem& item) const {
  auto [c, stop] = ctx.WithCancel();
  const contextx::StopOnExit guard{stop};
  if (auto r = o_.localDecisionQueue->Add(c, item); !r) {
    logx::Error("Error adding decision to the local decision queue", logx::String("user", o_.sub),
                logx::String("relative_path", item->Value().RelativePath), logx::Err(r.error()));
    return;
  }
  logx::Debug("Decision added to the decision queue", logx::String("user", o_.sub),
              logx::String("relative_path", item->Value().RelativePath));
}

// Looks at the parent, not r itself: for r "/shares/s/x" the parent "/shares/s" is read from the
// cached remote tree and its ReadOnly flag decides. A failed lookup is an ordinary error, not the
// sentinel, so passPermission requeues instead of dropping.
errorx::Error handle::checkParentWritePermission(const path::RemotePath& r) const {
  const path::RemotePath p = r.Dir();
  if (o_.pathx->IsProtectedRootLocation(p)) {
    return errorx::WrapAs(
        ErrOperationInReadOnly,
        errorx::New("cannot perform operation in protected root location: " + r.String()));
  }
  if (o_.pathx->InShares(r)) {
    auto parent = o_.rfs->GetChild(p);
    if (!parent) return errorx::Wrap("could not get parent item info: %w", parent.error());
    if (parent->ReadOnly) {
      return errorx::WrapAs(
          ErrOperationInReadOnly,
          errorx::New("cannot perform operation in read-only parent: " + r.String()));
    }
  }
  return {};
}

void handle::logHandlingNotUpload(const treesync::Decision& d) const {
  // The reason is encoded only when the line is written: this runs once per decision.
  if (!logx::Enabled(logx::Level::kDebug)) return;
  const std::string why = d.Why.ToJSONString();
  logx::Debug("Handling not upload decision", logx::String("user", o_.sub),
              logx::String("relative_path", d.RelativePath),
              logx::String("decision", treesync::ToString(d.Flag)), logx::RawJSON("why", why));
}

void handle::HandleDecisionNotUpload(const contextx::Sync& ctx, const DecisionItem& item) {
  // When takeSiblingDownloads returns any items, the whole batch is handled by handleDownloadBatch
  // and none of the single-item path below runs.
  if (auto siblings = takeSiblingDownloads(item); !siblings.empty()) {
    handleDownloadBatch(ctx, item, siblings);
    return;
  }
  const treesync::Decision& d = item->Value();
  logHandlingNotUpload(d);
  auto [c, stop] = ctx.WithCancel();
  const contextx::StopOnExit guard{stop};

  // A false result means the item was already requeued or the decision dropped, so nothing more is
  // done here.
  if (!finishRecheck(c, item, /*upload=*/false)) return;

  const path::RemotePath r = o_.pathx->NewRemotePath(d.RelativePath);
  // Only these two flags get the write-permission check; every other flag skips it.
  if (d.Flag == treesync::DecisionFlag::DecisionCreateDirRemote ||
      d.Flag == treesync::DecisionFlag::DecisionDeleteRemote) {
    if (!passPermission(c, item, r, /*upload=*/false)) return;
  }

  runAndFinish(c, item, r);
}

void handle::runAndFinish(const contextx::Sync& c, const DecisionItem& item,
                          const path::RemotePath& r) const {
  if (auto err = runHandler(c, item->Value().Flag, r)) {
    failAttempt(c, item, r, err);
    return;
  }
  markSucceed(c, item->Value());
}

// The error is not logged once the context is cancelled, so a stopping session does not log each
// interrupted attempt; the item still goes back on the local queue, whose delay is the back-off.
void handle::failAttempt(const contextx::Sync& c, const DecisionItem& item,
                         const path::RemotePath& r, const errorx::Error& err) const {
  if (!c.Err()) {
    logx::Error("Error handling decision", logx::String("user", o_.sub),
                logx::String("remote_path", r.String()),
                logx::String("local_path", r.ToLocalPath().String()),
                logx::String("decision", treesync::ToString(item->Value().Flag)), logx::Err(err));
  }
  addToLocalDecisionQueue(c, item);
}

bool handle::finishRecheck(const contextx::Sync& c, const DecisionItem& item, bool upload) const {
  // The engine's re-check result is settled in settleRecheck, which takes the result as an
  // argument.
  return settleRecheck(c, item, upload, o_.syncProvider->CheckDecision(c, item->Value()));
}

// Three outcomes: an error requeues the item and leaves the decision handed out; true lets the
// attempt go on; false drops the decision with Failed and then queues a check of its folder, even
// when Failed itself reported an error.
bool handle::settleRecheck(const contextx::Sync& c, const DecisionItem& item, bool upload,
                           const errorx::Result<bool>& holds) const {
  const treesync::Decision& d = item->Value();
  const std::string_view flag = treesync::ToString(d.Flag);
  if (!holds) {
    if (!c.Err()) {
      logx::Error("Can't check decision", logx::String("user", o_.sub),
                  logx::String("relative_path", d.RelativePath), logx::String("decision", flag),
                  logx::Err(holds.error()));
    }
    requeue(c, item, upload);
    return false;
  }
  if (*holds) return true;
  logx::Debug("Decision is not valid anymore", logx::String("user", o_.sub),
              logx::String("relative_path", d.RelativePath), logx::String("decision", flag));
  if (auto err = o_.decisionQueue->Failed(c, d)) {
    logx::Error("Error marking decision as failed", logx::String("user", o_.sub),
                logx::String("relative_path", d.RelativePath), logx::String("decision", flag),
                logx::Err(err));
  } else {
    logx::Debug("Decision marked as failed", logx::String("user", o_.sub),
                logx::String("relative_path", d.RelativePath), logx::String("decision", flag));
  }
  recheckFolderOf(c, d);
  return false;
}

// The drop above took everything pending below d with it, and the engine may have emitted d
// from a view that was already out of date (a check that read the database just before an
// earlier decision on the same path committed it). Nothing else would look at the folder again
// while both sides stay as they are: a fresh check of d's folder, queued after the drop, finds
// whatever work is still left there and below it.
void handle::recheckFolderOf(const contextx::Sync& c, const treesync::Decision& d) const {
  // Skipped when the context is cancelled or no check queue was given. Example: for
  // "/home/docs/a.txt" the folder queued is "/home/docs".
  if (c.Err() || !o_.checkChangesQueue) return;
  const std::string folder = o_.pathx->NewRemotePath(d.RelativePath).Dir().String();
  if (auto added = o_.checkChangesQueue->Add(c, queuex::NewStringQueueItem(folder)); !added) {
    logx::Debug("Error adding to check changes queue", logx::String("user", o_.sub),
                logx::String("relative_path", folder), logx::Err(added.error()));
  }
}

// True only when the parent may be written. A read-only refusal drops the decision for good with
// no requeue; any other error, such as a failed parent lookup, requeues it for another attempt.
bool handle::passPermission(const contextx::Sync& c, const DecisionItem& item,
                            const path::RemotePath& r, bool upload) const {
  auto err = checkParentWritePermission(r);
  if (!err) return true;
  if (errorx::Is(err, ErrOperationInReadOnly)) {
    if (auto ferr = o_.decisionQueue->Failed(c, item->Value())) {
      logx::Error("Error marking decision as failed after permission check",
                  logx::String("user", o_.sub), logx::String("relative_path", r.String()),
                  logx::Err(ferr));
    }
    return false;
  }
  requeue(c, item, upload);
  return false;
}

// Sends the item back to the queue it came from, as the upload flag says.
void handle::requeue(const contextx::Sync& c, const DecisionItem& item, bool upload) const {
  if (upload) {
    addToUploadQueue(c, item);
  } else {
    addToLocalDecisionQueue(c, item);
  }
}

void handle::markSucceed(const contextx::Sync& c, const treesync::Decision& d) const {
  // Clearing the decision in the tree is the last step of a successful attempt; a failure to clear
  // is only logged.
  reportSucceed(d, o_.decisionQueue->Succeed(c, d));
}

void handle::reportSucceed(const treesync::Decision& d, const errorx::Error& err) const {
  const std::string_view flag = treesync::ToString(d.Flag);
  if (err) {
    logx::Error("Error marking decision as succeed", logx::String("user", o_.sub),
                logx::String("relative_path", d.RelativePath), logx::String("decision", flag),
                logx::Err(err));
    return;
  }
  logx::Debug("Decision marked as succeed", logx::String("user", o_.sub),
              logx::String("relative_path", d.RelativePath), logx::String("decision", flag));
}

errorx::Error handle::runHandler(const contextx::Sync& c, treesync::DecisionFlag flag,
                                 const path::RemotePath& r) const {
  using treesync::DecisionFlag;
  switch (flag) {
    case DecisionFlag::DecisionConflict:
      return handleDecisionConflict(c, r);
    case DecisionFlag::DecisionCreateDirLocal:
      return handleDecisionCreateDirLocal(c, r);
    case DecisionFlag::DecisionCreateDirRemote:
      return handleDecisionCreateDirRemote(c, r);
    case DecisionFlag::DecisionDownloadRemote:
      return handleDecisionDownloadRemote(c, r);
    case DecisionFlag::DecisionDeleteLocal:
      return handleDecisionDeleteLocal(c, r);
    case DecisionFlag::DecisionDeleteRemote:
      return handleDecisionDeleteRemote(c, r);
    case DecisionFlag::DecisionDeleteLocalAndCreateDirLocal:
      return handleDecisionDeleteLocalAndCreateDirLocal(c, r);
    case DecisionFlag::DecisionDeleteLocalAndDownloadRemote:
      return handleDecisionDeleteLocalAndDownloadRemote(c, r);
    case DecisionFlag::DecisionUploadLocal:
      // Returns no error without doing anything, so a decision with this flag that reaches this
      // path would be marked succeeded.
      return {};  // carried out by the upload workers
  }
  // A value outside the listed flags falls out of the switch; the error makes failAttempt requeue
  // the item on every attempt.
  return errorx::New("unknown decision flag " + std::to_string(static_cast<int>(flag)));
}

}  // namespace decision
