// What the walk writes: item records in the database and the in-sync state of placeholders.
#include <utility>

#include "app/internal/controller/user/discover/internal.h"
#include "x/jsonx/jsonx.h"
#include "x/logx/logx.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace discover {

bool nameIsUsable(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = jsonx::UTF8SequenceLength(name, i);
    if (n == 0) return false;
    i += n;
  }
#ifndef _WIN32
  if (name.find('\\') != std::string_view::npos) return false;
#endif
  return true;
}

handle::handle(const contextx::Sync& ctx, Options o) : ctx_(ctx), o_(std::move(o)) {}

errorx::Result<std::unique_ptr<Handle>> New(const contextx::Sync& ctx, Options options) {
  auto h = std::make_unique<handle>(ctx, std::move(options));
  if (auto err = h->startEvents()) return errorx::Fail(err);
  return std::unique_ptr<Handle>(std::move(h));
}

model::FileSystemItem newItemRecord(const path::RemotePath& p, const dirx::Info& info) {
  model::FileSystemItem item;
  item.Name = p.Base();
  item.Dir = info.Dir;
  item.ModifiedAt = model::Timestamp::FromTimePoint(info.ModTime);
  item.Size = info.Size;
  // The root is where the tree starts, not a change to send.
  item.Commited =
      p.String() == "/" ? treesync::CommitedFlag::CommitedYes : treesync::CommitedFlag::CommitedNo;
  return item;
}

errorx::Error handle::createItemStatus(const path::RemotePath& p, const dirx::Info& info) {
  auto r = o_.db->CreateFileSystemItem(p.String(), newItemRecord(p, info));
  if (!r) return r.error();
  return {};
}

namespace {

// Whether the disk still shows what the record holds. A folder's time and size are not kept,
// so a folder that is still a folder is unchanged.
bool unchanged(const model::FileSystemItem& record, const dirx::Info& info,
               const model::Timestamp& modifiedAt) {
  return record.Dir == info.Dir &&
         (info.Dir || (record.Size == info.Size && record.IsSameModifiedAt(modifiedAt)));
}

}  // namespace

errorx::Result<model::FileSystemItem> handle::checkAndUpdateItemStatus(
    const path::RemotePath& p, const dirx::Info& info, const model::FileSystemItem* record) {
  const model::Timestamp modifiedAt = model::Timestamp::FromTimePoint(info.ModTime);
  // Most items of a walk are unchanged. Comparing first finds that without the database's
  // exclusive lock, which the update would take only to change nothing.
  if (record != nullptr) {
    if (unchanged(*record, info, modifiedAt)) return *record;
  } else if (auto current = o_.db->GetFileSystemItem(p.String());
             current && unchanged(*current, info, modifiedAt)) {
    return current;
  }
  return o_.db->UpdateFileSystemItem(
      p.String(),
      idb::FileSystemItemUpdate{.Dir = info.Dir, .ModifiedAt = modifiedAt, .Size = info.Size});
}

errorx::Error handle::markStatusAsAwaitingDeletion(const path::RemotePath& p) {
  logx::Debug("Marking item as Awaiting Remote Deletion", logx::String("user", o_.sub),
              logx::String("relative_path", p.String()));
  auto r = o_.db->UpdateFileSystemItem(
      p.String(), idb::FileSystemItemUpdate{
                      .Commited = treesync::CommitedFlag::CommitedAwaitingRemoteDeletion});
  if (!r) return r.error();
  return {};
}

const cfapi::FolderStates* folderStates::Get() {
  if (!std::exchange(tried_, true)) {
    if (auto opened = cfapi::FolderStates::Open(folder_)) states_.emplace(std::move(*opened));
  }
  return states_ ? &*states_ : nullptr;
}

errorx::Error handle::ensureMarkedInSync(const dirx::Info& info, const path::RemotePath& p,
                                         const path::LocalPath& local, folderStates& states,
                                         std::string_view name) {
  // An item already in sync, as nearly every one is at a walk, is settled by reading its state
  // through the open folder; anything else takes the full way below.
  if (const cfapi::FolderStates* folder = states.Get()) {
    if (auto state = folder->InSyncState(name); state && *state == cfapi::CfInSyncStateInSync) {
      return {};
    }
  }
  return ensureMarkedInSync(info, p, local);
}

errorx::Error handle::ensureMarkedInSync(const dirx::Info& info, const path::RemotePath& p,
                                         const path::LocalPath& local) {
  errorx::Error err;
  if (auto h = cfapi::OpenFileForCfGetPlaceholderInfo(local.String()); !h) {
    err = h.error();
  } else if (auto ph = cfapi::CfGetPlaceholderInfo(h->Get()); !ph) {
    err = ph.error();
  } else if (ph->InSyncState == cfapi::CfInSyncStateInSync) {
    return {};
  } else {
    err = cfapi::CfSetInSyncState(h->Get(), cfapi::CfInSyncStateInSync, 0);
  }
  // Only an item that is not a placeholder yet is converted; any other failure is left for the
  // next walk.
  if (!err || !cfapi::ErrNotACloudFile.Is(err)) return {};

  auto h = cfapi::CfOpenFileWithOplock(
      local.String(), info.Dir ? cfapi::CfOpenFileFlagNone : cfapi::CfOpenFileFlagExclusive);
  if (!h) return h.error();
  return cfapi::CfConvertToPlaceholder(h->Get(), p.String(), cfapi::CfConvertFlagMarkInSync);
}

}  // namespace discover
