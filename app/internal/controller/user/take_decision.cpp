/*
 * Hands one engine decision to the decision tree queue and logs each outcome.
 */
#include "app/internal/controller/user/user.h"
#include "x/logx/logx.h"

namespace user {

errorx::Error handle::TakeDecision(const contextx::Sync& ctx, const treesync::Decision& d) {
  // An ended context is the only error returned, and it is returned before anything is queued.
  if (auto err = ctx.Err()) return err;
  const std::string& authId = parts_.info.authId;
  if (parts_.path->SkipPath(parts_.path->NewRemotePath(d.RelativePath))) {
    logx::Debug("Skipping", logx::String("user", authId),
                logx::String("relative_path", d.RelativePath));
    return {};
  }
  // The JSON of the reasons is built only when debug lines are kept.
  if (logx::Enabled(logx::Level::kDebug)) {
    const std::string why = d.Why.ToJSONString();
    logx::Debug("Adding decision to the queue", logx::String("user", authId),
                logx::String("relative_path", d.RelativePath),
                logx::String("decision", treesync::ToString(d.Flag)), logx::RawJSON("why", why));
  }
  // The child context lets the end of the parent interrupt Add, and it is released right after Add
  // returns.
  auto [addCtx, stopAdd] = ctx.WithCancel();
  const errorx::Error err = parts_.q.decisionTree->Add(addCtx, d);
  stopAdd();
  if (err) {
    // The engine emits the decision again at the next check of its folder.
    logx::Error("Error adding decision to the queue", logx::String("user", authId),
                logx::String("relative_path", d.RelativePath), logx::Err(err));
  } else {
    logx::Debug("Decision added to the queue", logx::String("user", authId),
                logx::String("relative_path", d.RelativePath));
  }
  // Returns success even when Add failed, so the engine's check of the folder goes on.
  return {};
}

}  // namespace user
