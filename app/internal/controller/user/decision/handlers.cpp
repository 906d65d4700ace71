// The work of each decision other than an upload, on disk, on the server and in the database.

#include <chrono>
#include <filesystem>

#include "app/internal/controller/user/decision/internal.h"
#include "app/internal/controller/user/decision/rename.h"

namespace decision {

namespace {

// Bound on each server call made here; StopOnExit stops the derived context when its scope ends.
constexpr auto kServerTimeLimit = std::chrono::seconds(15);
constexpr std::string_view kConflictMarker = " (Local Conflict)";
// Far more conflict copies of one file than anyone keeps; past it the attempt fails.
constexpr int kMaxConflictCopies = 10000;

}  // namespace

std::string conflictName(std::string_view local, std::string_view base, int counter) {
  const auto dot = base.rfind('.');
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view{} : base.substr(dot);
  // Assumes local ends with base, so cutting ext.size() characters removes exactly the extension.
  std::string out(local.substr(0, local.size() - ext.size()));
  out += kConflictMarker;
  if (counter > 1) out += " (" + std::to_string(counter) + ")";
  out += ext;
  return out;
}

errorx::Error handle::handleDecisionCreateDirLocal(const contextx::Sync& ctx,
                                                   const path::RemotePath& r) const {
  if (o_.pathx->IgnoreDecisionActionPath(r)) return {};
  if (auto res = handleCreateOrUpdateLocalPlaceholder(ctx, r); !res) return res.error();
  logx::Debug("Adding to db", logx::String("user", o_.sub),
              logx::String("relative_path", r.String()), logx::String("commited", "CommitedYes"));
  // The existing record is updated first; only when there is none is one created, and any other
  // database error fails the attempt.
  auto upd = o_.udb->UpdateFileSystemItem(
      r.String(),
      idb::FileSystemItemUpdate{.Dir = true, .Commited = treesync::CommitedFlag::CommitedYes});
  if (upd) return {};
  if (!errorx::Is(upd.error(), idb::ErrFsItemNotFound)) return upd.error();
  model::FileSystemItem item;
  item.Dir = true;
  item.Name = r.Base();
  item.Commited = treesync::CommitedFlag::CommitedYes;
  if (auto c = o_.udb->CreateFileSystemItem(r.String(), std::move(item)); !c) return c.error();
  logx::Info("Directory created locally", logx::String("user", o_.sub),
             logx::String("relative_path", r.String()));
  // Reached only when a new record was created, not when an existing one was updated.
  o_.pathx->HandleItem(r);
  return {};
}

errorx::Error handle::handleDecisionCreateDirRemote(const contextx::Sync& ctx,
                                                    const path::RemotePath& r) const {
  // The server makes "/trash" entries itself when something is deleted.
  if (o_.pathx->InTrash(r)) return {};
  // The local folder is converted even for an ignored path; only the server call is skipped for
  // it.
  if (auto err = convertToPlaceholder(r, true)) return err;
  if (!o_.pathx->IgnoreDecisionActionPath(r)) {
    auto [c, stop] = ctx.WithTimeout(kServerTimeLimit);
    const contextx::StopOnExit guard{stop};
    if (auto res = o_.api->CreateDirectory(c, r.String()); !res) return res.error();
    logx::Info("Directory created remotely", logx::String("user", o_.sub),
               logx::String("relative_path", r.String()));
  }
  auto upd = o_.udb->UpdateFileSystemItem(
      r.String(), idb::FileSystemItemUpdate{.Etag = std::string(),
                                            .Commited = treesync::CommitedFlag::CommitedYes});
  if (!upd) return upd.error();
  const path::LocalPath l = r.ToLocalPath();
  // A failure here is only logged: the server and the database are already updated, so the attempt
  // still counts as done.
  if (auto err = markInSync(l, true)) {
    logx::Error("Error marking item in sync", logx::String("user", o_.sub),
                logx::String("relative_path", r.String()), logx::Err(err));
  }
  setStatus(l, r, shell::StatusNone, std::nullopt, std::nullopt, /*withError=*/false);
  return {};
}

errorx::Error handle::handleDecisionDownloadRemote(const contextx::Sync& ctx,
                                                   const path::RemotePath& r) const {
  if (o_.pathx->IgnoreDecisionActionPath(r)) return {};
  auto f = handleCreateOrUpdateLocalPlaceholder(ctx, r);
  if (!f) return f.error();
  if (!*f) {
    // The server holds a folder here now, not the file the decision expected; the re-check of
    // the next attempt finds out what is to be done instead.
    return errorx::New("expected a file on the server but found a folder at " + r.String());
  }
  logx::Debug("Adding to db", logx::String("user", o_.sub),
              logx::String("relative_path", r.String()), logx::String("commited", "CommitedYes"));
  // The old record is removed and a fresh one built from the server's data, so nothing of the
  // previous record carries over; a missing record is no error here.
  if (auto del = o_.udb->DeleteFileSystemItem(r.String());
      !del && !errorx::Is(del.error(), idb::ErrFsItemNotFound)) {
    return del.error();
  }
  model::FileSystemItem item;
  item.Name = r.Base();
  // A missing etag or size from the server becomes empty or zero in the record.
  item.Etag = (*f)->Etag.value_or("");
  item.SetModifiedAt(timestampOf((*f)->ModifiedAt));
  item.Size = (*f)->Size.value_or(0);
  item.Commited = treesync::CommitedFlag::CommitedYes;
  if (auto c = o_.udb->CreateFileSystemItem(r.String(), std::move(item)); !c) return c.error();
  logx::Info("Item created locally", logx::String("user", o_.sub),
             logx::String("relative_path", r.String()));
  return {};
}

errorx::Error handle::handleDecisionDeleteLocal(const contextx::Sync& /*ctx*/,
                                                const path::RemotePath& r) const {
  if (o_.pathx->IgnoreDecisionActionPath(r)) return {};
  // Only what the database knows as committed goes; a change the user made since stays.
  if (auto err = checkLocalUnchanged(r)) return err;
  const path::LocalPath l = r.ToLocalPath();
  std::error_code ec;
  // remove_all takes a folder with everything below it; a path already gone is accepted, just as
  // the guard accepts one.
  std::filesystem::remove_all(l.String(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return errorx::New("error removing " + l.String() + ": " + ec.message());
  }
  // Unlike the download, a missing record here fails the attempt.
  if (auto del = o_.udb->DeleteFileSystemItem(r.String()); !del) return del.error();
  logx::Info("Item deleted locally", logx::String("user", o_.sub),
             logx::String("relative_path", r.String()));
  return {};
}

errorx::Error handle::handleDecisionDeleteRemote(const contextx::Sync& ctx,
                                                 const path::RemotePath& r) const {
  if (o_.pathx->IgnoreDecisionActionPath(r)) return {};
  {
    auto [c, stop] = ctx.WithTimeout(kServerTimeLimit);
    const contextx::StopOnExit guard{stop};
    // The server goes first: if it fails, the record stays, so a retry asks the server again.
    if (auto res = o_.api->DeleteItem(c, r.String()); !res) return res.error();
  }
  if (auto del = o_.udb->DeleteFileSystemItem(r.String()); !del) return del.error();
  logx::Info("Item deleted remotely", logx::String("user", o_.sub),
             logx::String("relative_path", r.String()));
  if (o_.cancelDownload) o_.cancelDownload(r.ToLocalPath());
  return {};
}

errorx::Error handle::handleDecisionConflict(const contextx::Sync& ctx,
                                             const path::RemotePath& r) const {
  // A local file that already holds the server's content (an upload whose end was not recorded)
  // is no conflict: it is taken over instead of being copied aside.
  if (holdsServerContent(r)) return takeOverServerContent(r);
  const path::LocalPath l = r.ToLocalPath();
  const std::string base = l.Base();
  // Every conflict copy is kept: a taken name gets the next free counter.
  errorx::Error err;
  // renameNoReplace never overwrites; errTargetExists moves on to the next counter, and success or
  // any other error stops the loop. If all kMaxConflictCopies names are taken, the last
  // errTargetExists is returned.
  for (int counter = 1; counter <= kMaxConflictCopies; ++counter) {
    err = renameNoReplace(l.String(), conflictName(l.String(), base, counter));
    if (!errorx::Is(err, errTargetExists)) break;
  }
  if (err) return err;
  // After the copy is made, the original's record is removed and its parent folder is queued on
  // the check-changes queue.
  if (auto del = o_.udb->DeleteFileSystemItem(r.String()); !del) return del.error();
  logx::Info("Conflict at", logx::String("user", o_.sub),
             logx::String("relative_path", r.String()));
  setStatus(l, r, shell::StatusWarning);
  auto [c, stop] = ctx.WithCancel();
  const contextx::StopOnExit guard{stop};
  if (auto add = o_.checkChangesQueue->Add(c, queuex::NewStringQueueItem(r.Dir().String())); !add) {
    return add.error();
  }
  return {};
}

errorx::Error handle::handleDecisionDeleteLocalAndCreateDirLocal(const contextx::Sync& ctx,
                                                                 const path::RemotePath& r) const {
  if (o_.pathx->IgnoreDecisionActionPath(r)) return {};
  // The delete runs first, so a refusal by its guard stops the folder from being made over the
  // user's data.
  if (auto err = handleDecisionDeleteLocal(ctx, r)) return err;
  return handleDecisionCreateDirLocal(ctx, r);
}

errorx::Error handle::handleDecisionDeleteLocalAndDownloadRemote(const contextx::Sync& ctx,
                                                                 const path::RemotePath& r) const {
  if (o_.pathx->IgnoreDecisionActionPath(r)) return {};
  if (auto err = handleDecisionDeleteLocal(ctx, r)) return err;
  return handleDecisionDownloadRemote(ctx, r);
}

void handle::setStatus(const path::LocalPath& l, const path::RemotePath& r,
                       shell::osUIStatus status, std::optional<std::uint64_t> done,
                       std::optional<std::uint64_t> total, bool withError) const {
  // withError decides whether the error's text goes into the log line; the failure is logged
  // either way and never returned.
  if (auto err = o_.shell->UpdateOsUiStatus(l, status, done, total)) {
    if (withError) {
      logx::Error("Error setting item metadata", logx::String("user", o_.sub),
                  logx::String("relative_path", r.String()), logx::Err(err));
    } else {
      logx::Error("Error setting item metadata", logx::String("user", o_.sub),
                  logx::String("relative_path", r.String()));
    }
  }
}

}  // namespace decision
