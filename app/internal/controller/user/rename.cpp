// Renames inside the sync root: acknowledging or refusing one before it happens, and carrying a
// completed one over to the server and the item database, or undoing it on disk.
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/internal/api/api.h"
#include "app/internal/controller/user/discover/discover.h"
#include "app/internal/controller/user/hydration/hydration.h"
#include "app/internal/controller/user/remotefs/remotefs.h"
#include "app/internal/controller/user/user.h"
#include "app/internal/db/idb/idb.h"
#include "x/contextx/contextx.h"
#include "x/dirx/dirx.h"
#include "x/logx/logx.h"

namespace user {
namespace {

// Handing the pause request to event handling may take this long; the pause itself lasts until
// the rename is carried over.
constexpr auto kPauseHandOver = std::chrono::seconds(1);
constexpr auto kServerMoveLimit = std::chrono::seconds(30);

// The third "/"-separated element of p (the share's name in "/shares/<name>/..."), if any.
std::optional<std::string_view> thirdElement(std::string_view p) {
  // Finds the element after the second "/". For "/shares/S/a.txt" the first slash is at 0 and the
  // second at 7, so start becomes 8, end is 9, and the result is "S". "/shares/S" gives "S"
  // because end is npos, and "/shares" gives nullopt because there is no second slash.
  std::size_t start = 0;
  for (int i = 0; i < 2; ++i) {
    const std::size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
  const std::size_t end = p.find('/', start);
  return p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Counts a callback out of the session context on every way out.
class countedOut {
 public:
  // Adds one to the session's wait group here and marks it done in the destructor, so every return
  // or exception out of the enclosing scope balances the count. Only a reference to the context is
  // kept, so the context must outlive this object.
  explicit countedOut(const contextx::Sync& ctx) : ctx_(ctx) { ctx_.WgAdd(1); }
  ~countedOut() { ctx_.WgDone(); }
  countedOut(const countedOut&) = delete;
  countedOut& operator=(const countedOut&) = delete;

 private:
  const contextx::Sync& ctx_;
};

}  // namespace

// A rename outside shares on both sides is allowed. A rename with only one side in shares is
// refused. Otherwise both sides must name the same share: "/shares/S/b.txt" to "/shares/T/b.txt"
// compares "S" with "T" and fails, and renaming "/shares/S" to "/shares/U" fails the same way.
bool handle::renameKeepsShares(const path::RemotePath& src, const path::RemotePath& dst) const {
  const bool srcInShares = parts_.path->InShares(src);
  const bool dstInShares = parts_.path->InShares(dst);
  if (!srcInShares && !dstInShares) return true;
  if (srcInShares != dstInShares) return false;
  const auto srcShare = thirdElement(src.String());
  const auto dstShare = thirdElement(dst.String());
  // If either path has no third element, the result is false.
  return srcShare && dstShare && *srcShare == *dstShare;
}

void handle::notifyRenameCallback(const cfapi::CfCallbackInfo* info,
                                  const cfapi::CfCallbackParametersNotifyRename* params) {
  const std::string& authId = parts_.info.authId;
  // Without the request there are no keys to answer with, so nothing is acknowledged.
  if (info == nullptr || params == nullptr) {
    logx::Error("NotifyRename callback without its request", logx::String("user", authId));
    return;
  }
  try {
    // These keys identify the pending request, so CfExecuteNotifyRename answers this rename and no
    // other.
    cfapi::CfOperationInfo op;
    op.ConnectionKey = info->ConnectionKey;
    op.TransferKey = info->TransferKey;
    op.CorrelationVector = info->CorrelationVector.get();
    op.RequestKey = info->RequestKey;
    const path::LocalPath src =
        parts_.path->NewLocalPath(info->VolumeDosName + info->NormalizedPath);
    const path::LocalPath dst = parts_.path->NewLocalPath(info->VolumeDosName + params->TargetPath);
    logx::Info("Preparing rename", logx::String("user", authId),
               logx::String("src_os_path", src.String()),
               logx::String("dst_os_path", dst.String()));

    // A move that starts or ends outside the sync root is no concern of the shares.
    constexpr cfapi::CfCallbackRenameFlags kBothInScope =
        cfapi::CfCallbackRenameFlagSourceInScope | cfapi::CfCallbackRenameFlagTargetInScope;
    cfapi::CfOperationParametersNotifyRename ack;
    ack.CompletionStatus = cfapi::StatusSuccess;
    // The shares rules apply only when both scope flags are set. If either flag is missing, the
    // rename is acknowledged with success unchecked.
    if ((params->Flags & kBothInScope) == kBothInScope &&
        !renameKeepsShares(src.ToRemotePath(), dst.ToRemotePath())) {
      ack.CompletionStatus = cfapi::StatusAccessDenied;
    }
    // A failed acknowledgement is only logged. The log carries the paths as the callback gave
    // them, not the converted ones.
    if (auto err = cfapi::CfExecuteNotifyRename(op, ack)) {
      logx::Error("Error ack rename", logx::String("user", authId),
                  logx::String("src_os_path", info->NormalizedPath),
                  logx::String("dst_os_path", params->TargetPath), logx::Err(err));
    }
  } catch (...) {
    logx::Error("NotifyRename callback crashed", logx::String("user", authId),
                logx::String("recover", contextx::FaultText(std::current_exception())));
  }
}

void handle::notifyRenameCompletionCallback(
    const cfapi::CfCallbackInfo* info,
    const cfapi::CfCallbackParametersNotifyRenameCompletion* params) {
  // Made before the null check, so the wait group also counts calls that arrive without a request.
  const countedOut out(parts_.ctx);
  const std::string& authId = parts_.info.authId;
  if (info == nullptr || params == nullptr) {
    logx::Error("NotifyRenameCompletion callback without its request",
                logx::String("user", authId));
    return;
  }
  try {
    const path::LocalPath src = parts_.path->NewLocalPath(info->VolumeDosName + params->SourcePath);
    const path::LocalPath dst =
        parts_.path->NewLocalPath(info->VolumeDosName + info->NormalizedPath);
    logx::Info("Preparing rename", logx::String("user", authId),
               logx::String("src_os_path", src.String()),
               logx::String("dst_os_path", dst.String()));
    // undoRename stores Expect(dst, src) before moving an item back. The completion for that undo
    // arrives with source and target swapped. For example, undoing a→b stores (b, a), and the
    // report of the undo's rename b→a is consumed here, so it is not carried over again.
    if (movedBack_.Take(src.String(), dst.String(), parts_.ctx.Clock().MonoNow())) {
      logx::Debug("Rename was an undo of ours", logx::String("user", authId),
                  logx::String("src_os_path", src.String()),
                  logx::String("dst_os_path", dst.String()));
      return;
    }
    // A false result means event handling deals with the rename, so event handling is never paused
    // for it.
    if (!renameToCarryOver(src, dst)) return;

    if (parts_.discovery) {
      // Pausing gets at most kPauseHandOver. stopPause releases the timed context as soon as Pause
      // returns.
      auto [pauseCtx, stopPause] = parts_.ctx.WithTimeout(kPauseHandOver);
      const errorx::Error paused = parts_.discovery->Pause(pauseCtx);
      stopPause();
      if (paused) {
        logx::Error("Error pausing file-system events", logx::String("user", authId),
                    logx::String("src_os_path", src.String()),
                    logx::String("dst_os_path", dst.String()), logx::Err(paused));
        // resumeOnExit is not yet built on this path, so a failed pause is never followed by a
        // Start call.
        undoRename(src, dst);
        return;
      }
    }
    // Event handling resumes on every way out, a fault included; events that came meanwhile
    // waited in the event queue.
    struct resumeOnExit {
      handle& h;
      // Runs when carryOverRename returns or throws, restarting event handling with a fresh
      // cancellable context. A Start error is logged and not passed on.
      ~resumeOnExit() {
        if (!h.parts_.discovery) return;
        auto [startCtx, stopStart] = h.parts_.ctx.WithCancel();
        if (auto err = h.parts_.discovery->Start(startCtx)) {
          logx::Error("Error resuming file-system events",
                      logx::String("user", h.parts_.info.authId), logx::Err(err));
        }
        stopStart();
      }
    } resume{*this};
    // Any exception from here is caught below, after resumeOnExit has already restarted event
    // handling.
    carryOverRename(src, dst);
  } catch (...) {
    logx::Error("NotifyRenameCompletion callback crashed", logx::String("user", authId),
                logx::String("recover", contextx::FaultText(std::current_exception())));
  }
}

bool handle::renameToCarryOver(const path::LocalPath& src, const path::LocalPath& dst) const {
  const std::string& authId = parts_.info.authId;
  auto leave = [&](std::string_view why) {
    logx::Debug("Rename left to event handling", logx::String("user", authId),
                logx::String("src_os_path", src.String()),
                logx::String("dst_os_path", dst.String()), logx::String("why", std::string(why)));
    return false;
  };
  // Moves into or out of the storage folder are a new item or a deleted one to the session.
  const std::string& root = parts_.path->GetUserPath();
  // Requires a strict prefix followed by a separator. With root "/r", "/r/a" and "/r\a" are
  // inside, while "/r" itself and "/rx/a" are not.
  auto inside = [&root](const std::string& p) {
    return p.size() > root.size() && p.compare(0, root.size(), root) == 0 &&
           (p[root.size()] == '/' || p[root.size()] == '\\');
  };
  if (!inside(src.String()) || !inside(dst.String())) return leave("outside the storage folder");
  // A conflict copy never reaches the server: renaming one, or making one, is a new local item
  // or a deleted one.
  auto conflictCopy = [this](const path::RemotePath& p) {
    // A path counts only if SkipPath matches and it also lies in home, shares or trash.
    return parts_.path->SkipPath(p) &&
           (parts_.path->InHome(p) || parts_.path->InShares(p) || parts_.path->InTrash(p));
  };
  if (conflictCopy(src.ToRemotePath()) || conflictCopy(dst.ToRemotePath())) {
    return leave("conflict copy");
  }
  // Only placeholders are renamed on the server; a file that never became one (a program's
  // temporary file saved over another, say) is a new local item.
  if (auto h = cfapi::OpenFileForCfGetPlaceholderInfo(dst.String())) {
    auto ph = cfapi::CfGetPlaceholderInfo(h->Get());
    if (!ph && cfapi::ErrNotACloudFile.Is(ph.error())) return leave("not a placeholder");
  }
  return true;
}

void handle::carryOverRename(const path::LocalPath& src, const path::LocalPath& dst) {
  const std::string& authId = parts_.info.authId;
  const path::RemotePath srcRemote = src.ToRemotePath();
  const path::RemotePath dstRemote = dst.ToRemotePath();
  // Logs both remote paths with the error. Callers follow it with undoRename.
  auto moveFailed = [&](const char* message, const errorx::Error& err) {
    logx::Error(message, logx::String("user", authId),
                logx::String("src_relative_path", srcRemote.String()),
                logx::String("dst_relative_path", dstRemote.String()), logx::Err(err));
  };

  // Renames that the platform did not ask about first are held to the same rules.
  if (!renameKeepsShares(srcRemote, dstRemote)) {
    logx::Info("Rename refused", logx::String("user", authId),
               logx::String("src_relative_path", srcRemote.String()),
               logx::String("dst_relative_path", dstRemote.String()));
    // The item is moved back on disk. The completion for that undo is recognised through
    // movedBack_.
    undoRename(src, dst);
    return;
  }

  // A missing remote handle is treated as offline.
  if (parts_.remote && parts_.remote->IsOnline()) {
    if (auto err = moveFsItemRemote(srcRemote, dstRemote)) {
      moveFailed("Error moving file on the server", err);
      undoRename(src, dst);
      return;
    }
    logx::Info("Item moved", logx::String("user", authId),
               logx::String("src_relative_path", srcRemote.String()),
               logx::String("dst_relative_path", dstRemote.String()));
    // Reached only after both the server and the database accepted the move.
    updateInSyncAfterRename(dst);
    return;
  }

  // Offline, only the user's own files move, and only when all of their data is on disk: the
  // moved tree is uploaded again from there.
  if (!parts_.path->InHome(srcRemote)) {
    logx::Info("Rename undone: outside the user's files while offline",
               logx::String("user", authId), logx::String("src_relative_path", srcRemote.String()),
               logx::String("dst_relative_path", dstRemote.String()));
    undoRename(src, dst);
    return;
  }
  // Without a hydration component, the tree counts as not on disk, and the rename is undone.
  const errorx::Error hydrated = parts_.hydration ? parts_.hydration->IsTreeHydrated(dstRemote)
                                                  : hydration::ErrTreeNotHydrated;
  if (hydrated) {
    // Any error from the check other than ErrTreeNotHydrated is logged through moveFailed. In both
    // cases the rename is undone.
    if (!errorx::Is(hydrated, hydration::ErrTreeNotHydrated)) {
      moveFailed("Error moving file on the server", hydrated);
    } else {
      logx::Info("Rename undone: not all of its data is on disk while offline",
                 logx::String("user", authId),
                 logx::String("src_relative_path", srcRemote.String()),
                 logx::String("dst_relative_path", dstRemote.String()));
    }
    undoRename(src, dst);
    return;
  }
  // Only the database changes here. The source record is marked as awaiting deletion on the
  // server, and no server request is made.
  if (auto err = moveFsItemLocal(srcRemote, dstRemote)) {
    moveFailed("Error moving file locally", err);
    undoRename(src, dst);
    return;
  }
  logx::Info("Item moved", logx::String("user", authId),
             logx::String("src_relative_path", srcRemote.String()),
             logx::String("dst_relative_path", dstRemote.String()));
}

// Opens the placeholder at dst and reads its database record. It marks the placeholder in sync
// only when that record is committed, and leaves uncommitted records untouched without logging.
void handle::updateInSyncAfterRename(const path::LocalPath& dst) {
  const path::RemotePath dstRemote = dst.ToRemotePath();
  auto fail = [&](const errorx::Error& err) {
    logx::Error("Error updating fs item after rename", logx::String("user", parts_.info.authId),
                logx::String("relative_path", dstRemote.String()),
                logx::String("os_path", dst.String()), logx::Err(err));
  };
  auto file = cfapi::OpenFileForCfGetPlaceholderInfo(dst.String());
  if (!file) return fail(file.error());
  auto item = parts_.db->GetFileSystemItem(dstRemote.String());
  if (!item) return fail(item.error());
  // A record in any other commit state keeps its current placeholder state.
  if (item->Commited != treesync::CommitedFlag::CommitedYes) return;
  if (auto err = cfapi::CfSetInSyncState(file->Get(), cfapi::CfInSyncStateInSync, 0)) fail(err);
}

void handle::undoRename(const path::LocalPath& src, const path::LocalPath& dst) {
  // Registered before the rename is made, so the expectation is already in place when the
  // completion of this undo is reported.
  movedBack_.Expect(dst.String(), src.String(), parts_.ctx.Clock().MonoNow());
  // The move back never overwrites an item now at src. If it fails, the expectation is dropped so
  // that a later real rename from dst to src is not mistaken for this undo.
  if (auto err = dirx::RenameNoReplace(dst.String(), src.String())) {
    movedBack_.Forget(dst.String(), src.String());
    logx::Error("Error reverting rename", logx::String("user", parts_.info.authId),
                logx::String("src_os_path", dst.String()),
                logx::String("dst_os_path", src.String()), logx::Err(err));
  }
}

errorx::Error handle::moveFsItemRemote(const path::RemotePath& src, const path::RemotePath& dst) {
  if (!parts_.api || !parts_.db) return errorx::New("no file API or item database");
  const path::RemotePath srcParent = src.Dir();
  const path::RemotePath dstParent = dst.Dir();
  // An empty string marks a part left unchanged. "/home/a.txt" to "/home/b.txt" sends parent ""
  // and name "b.txt". "/home/x/b.txt" to "/home/y/b.txt" sends parent "/home/y" and name "".
  const std::string newParent = dstParent.String() == srcParent.String() ? "" : dstParent.String();
  const std::string dstName = dst.Base();
  const std::string newName = dstName == src.Base() ? "" : dstName;
  {
    // The block ends the timed context right after the request, before the database is touched.
    auto [ctx, stop] = parts_.ctx.WithTimeout(kServerMoveLimit);
    auto moved = parts_.api->MoveRenameTo(ctx, src.String(), newParent, newName);
    stop();
    if (!moved) return moved.error();
  }
  // The database is changed only after the server accepted the move. A database error is returned
  // and causes the caller to undo the rename on disk.
  auto recorded =
      parts_.db->MoveItem(src.String(), dst.String(), idb::MoveItemFlags::MoveItemUpdatePath);
  if (!recorded) return recorded.error();
  return {};
}

errorx::Error handle::moveFsItemLocal(const path::RemotePath& src, const path::RemotePath& dst) {
  // Unlike moveFsItemRemote, this needs no file API, since it only rewrites records.
  if (!parts_.db) return errorx::New("no item database");
  auto recorded = parts_.db->MoveItem(src.String(), dst.String(),
                                      idb::MoveItemFlags::MoveItemMarkAwaitingRemoteDeletion);
  if (!recorded) return recorded.error();
  return {};
}

}  // namespace user
