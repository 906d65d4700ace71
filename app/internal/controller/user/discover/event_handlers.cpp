// Handling one batch of file-system events: the database brought up to date under the local
// listing's lock, and the folders concerned queued for a check.
#include <chrono>
#include <optional>
#include <unordered_set>

#include "app/internal/controller/user/discover/internal.h"
#include "x/logx/logx.h"

namespace discover {
namespace {

using namespace std::chrono_literals;

// A batch lasts this long after its first event, and again after each removal.
constexpr clockx::Duration kBatchWindow = 2s;
// Due events taken from the queue in one go at most.
constexpr std::size_t kDueAtOnce = 1024;

bool notExist(const errorx::Error& err) {
  return errorx::Is(err, dirx::ErrNotExist);
}

// True when the local path names an item below the storage folder (not the folder itself).
bool belowStorageFolder(const path::LocalPath& local) {
  const path::RemotePath remote = local.ToRemotePath();
  return remote.String().size() > 1 && remote.String().front() == '/' &&
         remote.ToLocalPath() == local;
}

}  // namespace

void handle::handleBatch(const contextx::Sync& ctx, const windowsx::FSEvent& first) {
  std::vector<windowsx::FSEvent> batch{first};
  clockx::Clock& clock = ctx.Clock();
  clockx::Timer timer = clock.NewTimer(kBatchWindow);
  for (;;) {
    queuex::ItemPtr<std::string, windowsx::FSEvent> item;
    const int fired = chanx::Select(
        {chanx::Recv(ctx.Done()), chanx::Recv(timer.C()), chanx::Recv(events_->Out(), &item)});
    if (fired == 0) {
      timer.Stop();
      return;
    }
    if (fired == 1) break;
    auto join = [&](const windowsx::FSEvent& e) {
      if (addToBatch(filepathx::kHostStyle, batch, e)) {
        timer.Stop();
        timer = clock.NewTimer(kBatchWindow);
      }
      logx::Debug("Event joined the batch", logx::String("user", o_.sub),
                  logx::String("os_path", e.Name), logx::String("op", e.Op.String()));
    };
    join(item->Value());
    // Every other event already due joins too, taken at once instead of one hand-over each:
    // making a folder's placeholders reports hundreds of events within moments.
    for (const auto& due :
         events_->TakeReady([](const windowsx::FSEvent&) { return true; }, kDueAtOnce, {})) {
      join(due->Value());
    }
  }

  // A rename being carried over asked for a pause while this batch was collected: the batch
  // waits until the rename is done, so that its events (the rename's own among them) meet the
  // database as the rename leaves it.
  if (pauseEvent_.TryRecv()) {
    logx::Debug("Batch waits while event handling is paused", logx::String("user", o_.sub));
    if (chanx::Select({chanx::Recv(startEvent_), chanx::Recv(ctx.Done())}) == 1) return;
  }

  if (auto err = o_.lfs->Lock(ctx)) {
    logx::Debug("Canceling lfs lock", logx::String("user", o_.sub), logx::Err(err));
    return;
  }
  struct unlocker {
    localfs::LocalFS& lfs;
    ~unlocker() { lfs.Unlock(); }
  } unlockOnExit{*o_.lfs};

  // A folder named by many events of the batch is queued once, after all of them are handled:
  // its check could not start earlier anyway, since listing it waits for the lock held here.
  std::vector<std::string> folders;
  std::unordered_set<std::string> queued;
  for (const windowsx::FSEvent& e : batch) {
    if (auto folder = handleEvent(ctx, e); folder && queued.insert(*folder).second) {
      folders.push_back(std::move(*folder));
    }
  }
  for (const std::string& folder : folders) {
    if (auto added = o_.checkChangesQueue->Add(ctx, queuex::NewStringQueueItem(folder)); !added) {
      logx::Debug("Error adding to check changes queue", logx::String("user", o_.sub),
                  logx::String("relative_path", folder), logx::Err(added.error()));
    }
  }
}

std::optional<std::string> handle::handleEvent(const contextx::Sync& ctx,
                                               const windowsx::FSEvent& e) {
  const path::LocalPath local = o_.pathx->NewLocalPath(e.Name);
  if (!belowStorageFolder(local)) {
    // The storage folder itself, or a path the watcher should not have reported: there is no
    // remote item to check.
    logx::Debug("Ignoring event outside the synchronised tree", logx::String("user", o_.sub),
                logx::String("os_path", e.Name), logx::String("op", e.Op.String()));
    return std::nullopt;
  }
  const path::RemotePath remote = local.ToRemotePath();
  // A check compares a folder's children on both sides and goes on into its sub-folders. A new
  // or vanished item is therefore noticed by the check of the folder that lists it: a check of
  // a new folder alone would compare its content against a folder that the server does not have
  // yet (its content's uploads would fail until something else checked the parent), and a check
  // of a removed path finds nothing to compare at all.
  bool checkItself = false;
  if (e.Op == windowsx::Create) {
    onCreate(ctx, remote, local);
  } else if (e.Op == windowsx::Write) {
    checkItself = onWrite(ctx, remote, local);
  } else if (e.Op == windowsx::Remove) {
    onRemove(remote, local);
  } else if (e.Op == windowsx::Rename) {
    onRenamedAway(remote, local);
  }
  if (o_.pathx->IgnoreDecisionActionPath(remote)) return std::nullopt;
  return checkItself ? remote.String() : remote.Dir().String();
}

void handle::onCreate(const contextx::Sync& ctx, const path::RemotePath& remote,
                      const path::LocalPath& local) {
  logx::Debug("CreateEvent", logx::String("user", o_.sub),
              logx::String("relative_path", remote.String()));
  auto info = dirx::Stat(local.String());
  if (!info) {
    if (!notExist(info.error())) {
      logx::Error("Error stating new file", logx::String("user", o_.sub),
                  logx::String("relative_path", remote.String()), logx::Err(info.error()));
    }
    return;
  }
  auto recorded = o_.db->GetFileSystemItem(remote.String());
  if (!recorded && errorx::Is(recorded.error(), idb::ErrFsItemNotFound)) {
    if (auto err = createItemStatus(remote, *info)) {
      logx::Error("Error storing new file status in db", logx::String("user", o_.sub),
                  logx::String("relative_path", remote.String()), logx::Err(err));
    }
    if (info->Dir) {
      if (auto err = Walk(ctx, remote)) {
        logx::Error("Error walking the modified directory", logx::String("user", o_.sub),
                    logx::String("relative_path", remote.String()), logx::Err(err));
      }
    }
  }
}

bool handle::onWrite(const contextx::Sync& ctx, const path::RemotePath& remote,
                     const path::LocalPath& local) {
  logx::Debug("WriteEvent", logx::String("user", o_.sub),
              logx::String("relative_path", remote.String()));
  auto info = dirx::Stat(local.String());
  if (!info) {
    if (!notExist(info.error())) {
      logx::Error("Error stating file", logx::String("user", o_.sub),
                  logx::String("relative_path", remote.String()), logx::Err(info.error()));
    }
    return false;
  }
  if (auto updated = checkAndUpdateItemStatus(remote, *info); !updated) {
    if (errorx::Is(updated.error(), idb::ErrFsItemNotFound)) {
      if (auto err = createItemStatus(remote, *info)) {
        logx::Error("Error creating file system item", logx::String("user", o_.sub),
                    logx::String("relative_path", remote.String()), logx::Err(err));
      }
    } else {
      logx::Error("Error updating db item", logx::String("user", o_.sub),
                  logx::String("relative_path", remote.String()), logx::Err(updated.error()));
    }
  }
  if (!info->Dir) {
    if (auto added = o_.hydrationChecks->Add(ctx_, queuex::NewStringQueueItem(remote.String()));
        !added) {
      logx::Debug("Error adding to hydrationChecksQueue", logx::String("user", o_.sub),
                  logx::String("relative_path", remote.String()), logx::Err(added.error()));
    }
    return false;
  }
  if (auto err = Walk(ctx, remote)) {
    logx::Error("Error walking the modified directory", logx::String("user", o_.sub),
                logx::String("relative_path", remote.String()), logx::Err(err));
  }
  return true;
}

void handle::onRemove(const path::RemotePath& remote, const path::LocalPath& local) {
  logx::Debug("RemoveEvent", logx::String("user", o_.sub),
              logx::String("relative_path", remote.String()));
  onVanished(remote, local);
}

void handle::onRenamedAway(const path::RemotePath& remote, const path::LocalPath& local) {
  logx::Debug("RenameEvent", logx::String("user", o_.sub),
              logx::String("relative_path", remote.String()));
  // Renames of what the server has are carried over by the rename callback, which moves the
  // record. A file never sent (uncommitted, without etag) is left to this handling, and its
  // old name would otherwise stay recorded as an upload of a file that is gone, tried for ever:
  // it has left like a deleted file, and its new name comes as an item of its own. Anything else
  // is left alone here: if its rename was not carried over, sending the server's copy to the
  // trash could leave only a placeholder without data at the new name.
  auto recorded = o_.db->GetFileSystemItem(remote.String());
  if (!recorded || recorded->Dir || recorded->Commited != treesync::CommitedFlag::CommitedNo ||
      !recorded->Etag.empty()) {
    return;
  }
  onVanished(remote, local);
}

void handle::onVanished(const path::RemotePath& remote, const path::LocalPath& local) {
  auto info = dirx::Stat(local.String());
  if (info) return;  // it exists again: a later event tells what became of it
  if (!notExist(info.error())) {
    logx::Error("Error stating item", logx::String("user", o_.sub),
                logx::String("relative_path", remote.String()), logx::Err(info.error()));
    return;
  }
  if (auto err = markStatusAsAwaitingDeletion(remote);
      err && !errorx::Is(err, idb::ErrFsItemNotFound)) {
    logx::Error("Error marking as awaiting remote deletion", logx::String("user", o_.sub),
                logx::String("relative_path", remote.String()), logx::Err(err));
  }
  (void)fsWatcher_->Remove(local.String());
}

}  // namespace discover
