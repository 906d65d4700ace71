// One attempt at an upload: the local file becomes a placeholder, its content goes to the server
// with progress shown in Explorer, and the server's etag is committed in the item database.

#include <cstdio>

#include "app/internal/controller/user/decision/internal.h"

namespace decision {

void handle::HandleDecisionUploadLocal(const contextx::Sync& ctx, const DecisionItem& item) {
  const treesync::Decision& d = item->Value();
  const std::string why = d.Why.ToJSONString();
  const std::string_view flag = treesync::ToString(d.Flag);
  logx::Debug("Handling upload decision", logx::String("user", o_.sub),
              logx::String("relative_path", d.RelativePath), logx::String("decision", flag),
              logx::RawJSON("why", why));
  auto [c, stop] = ctx.WithCancel();
  const contextx::StopOnExit guard{stop};

  if (!finishRecheck(c, item, /*upload=*/true)) return;
  const path::RemotePath r = o_.pathx->NewRemotePath(d.RelativePath);
  if (!passPermission(c, item, r, /*upload=*/true)) return;

  if (auto err = upload(c, r)) {
    // Logged as the failures of every other decision are: an upload that keeps failing (the
    // server away, a refused file) must show, not only in a debug log.
    if (!c.Err()) {
      logx::Error("Error handling decision retrying once", logx::String("user", o_.sub),
                  logx::String("relative_path", d.RelativePath), logx::String("decision", flag),
                  logx::Err(err));
    }
    addToUploadQueue(c, item);
    return;
  }
  markSucceed(c, d);
}

errorx::Error handle::upload(const contextx::Sync& ctx, const path::RemotePath& r) const {
  const path::LocalPath l = r.ToLocalPath();
  if (auto err = convertToPlaceholder(r, false)) return err;

  const bool ignored = o_.pathx->IgnoreDecisionActionPath(r);
  std::string etag;
  if (!ignored) {
    setStatus(l, r, shell::StatusNeedsUpload, std::nullopt, std::nullopt, /*withError=*/false);
    auto file = api::OpenFile(l.String());
    if (!file) return file.error();
    auto end = (*file)->Seek(0, SEEK_END);
    if (!end) return end.error();
    if (auto start = (*file)->Seek(0, SEEK_SET); !start) return start.error();
    const auto total = static_cast<std::uint64_t>(*end);

    // The file API may report progress from its own tasks, even after the upload returned; the
    // callback holds its own references.
    auto progress = [statusService = o_.shell, sub = o_.sub, l, rs = r.String(),
                     total](std::uint64_t sent) {
      if (statusService->UpdateOsUiStatus(l, shell::StatusTransferring, sent, total)) {
        logx::Error("Error setting item metadata", logx::String("user", sub),
                    logx::String("relative_path", rs));
      }
    };
    auto sent = o_.api->UploadFile(ctx, r.String(), **file, progress);
    if (!sent) {
      setStatus(l, r, shell::StatusError, 100, 100, /*withError=*/false);
      return sent.error();
    }
    etag = std::move(*sent);
  }

  auto upd = o_.udb->UpdateFileSystemItem(
      r.String(),
      idb::FileSystemItemUpdate{.Etag = etag, .Commited = treesync::CommitedFlag::CommitedYes});
  if (!upd) {
    setStatus(l, r, shell::StatusError, 100, 100, /*withError=*/false);
    return upd.error();
  }
  if (auto err = markInSync(l, false)) {
    logx::Error("Error marking item in sync", logx::String("user", o_.sub),
                logx::String("relative_path", r.String()), logx::Err(err));
  }
  setStatus(l, r, shell::StatusNone);
  if (!ignored) {
    logx::Info("File uploaded", logx::String("user", o_.sub),
               logx::String("relative_path", r.String()));
  }
  return {};
}

}  // namespace decision
