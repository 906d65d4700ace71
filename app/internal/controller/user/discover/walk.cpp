// The discovery walk: a coordinator that fans a folder tree out over up to 40 folder tasks, and
// the walk of one folder.
#include <exception>

#include "app/internal/controller/user/discover/internal.h"
#include "x/chanx/chanx.h"
#include "x/logx/logx.h"

namespace discover {
namespace {

// Capacity of both the folder queue and the answer queue. The first send of the starting folder
// relies on the fresh queue having room.
constexpr std::size_t kQueueCapacity = 100000;
// Most folder tasks running at once. The slots channel holds one unit per running task.
constexpr std::size_t kFolderTasks = 40;

// A path that no longer exists is not a failure of the walk. Callers use this to treat an entry or
// folder removed mid-walk as simply gone.
bool notExist(const errorx::Error& err) {
  return errorx::Is(err, dirx::ErrNotExist);
}

}  // namespace

errorx::Error handle::Walk(const contextx::Sync& ctx, const path::RemotePath& p) {
  logx::Debug("Walking", logx::String("user", o_.sub), logx::String("relative_path", p.String()));

  // Folder paths waiting for a task. The coordinator feeds it: first the starting folder, then
  // each subfolder named in a folder's answer.
  auto toWalk = chanx::Chan<std::string>::Make(kQueueCapacity);
  auto answers = chanx::Chan<objectResponse>::Make(kQueueCapacity);
  // A counting semaphore. The dispatcher sends a unit before starting a task, and the task takes
  // one back when it ends. A full channel means 40 tasks are running, so the dispatcher waits.
  auto slots = chanx::Chan<chanx::Unit>::Make(kFolderTasks);
  auto [dispatchCtx, stopDispatch] = ctx.WithCancel();
  auto [coordCtx, stopCoord] = ctx.WithCancel();

  // The dispatcher and the folder tasks run on the dispatch context: stopping it at the end
  // waits for all of them, so no task of this walk outlives the call. A folder task notices the
  // end at its next entry and its answer is dropped.
  const errorx::Error started =
      contextx::Go(dispatchCtx, [this, dispatchCtx, toWalk, answers, slots] {
        for (;;) {
          std::string next;
          // Index 0 is the context's end, so a stopped walk leaves the loop even with folders
          // still queued.
          if (chanx::Select({chanx::Recv(dispatchCtx.Done()), chanx::Recv(toWalk, &next)}) == 0) {
            return;
          }
          chanx::Unit slot;
          if (chanx::Select({chanx::Recv(dispatchCtx.Done()), chanx::Send(slots, &slot)}) == 0) {
            return;
          }
          // Copied because next is moved into the task. A task that fails to start still needs the
          // path for its failure answer.
          const std::string folderPath = next;
          const errorx::Error err = contextx::Go(
              dispatchCtx, [this, dispatchCtx, answers, slots, folder = std::move(next)] {
                // A context per folder, a child of dispatch. Stopping the dispatch context ends
                // it, and the answer's send below then gives up.
                auto [folderCtx, stopFolder] = dispatchCtx.WithCancel();
                objectResponse answer;
                // An exception from one folder becomes that folder's error answer instead of
                // escaping the task. The coordinator still counts the folder and ends the walk
                // with the error.
                try {
                  answer = walk(folderCtx, o_.pathx->NewRemotePath(folder));
                } catch (const std::exception& e) {
                  answer = objectResponse{
                      .rPath = folder,
                      .err = errorx::New(std::string("walking a folder failed: ") + e.what())};
                }
                // Waits for room in the answer queue. When the walk has been stopped, the answer
                // is dropped.
                chanx::Select({chanx::Recv(folderCtx.Done()), chanx::Send(answers, &answer)});
                // Releases the folder's context, then frees this task's slot so the dispatcher can
                // start another folder.
                stopFolder();
                (void)slots.TryRecv();
              });
          // No task will release the slot taken for this folder, so it is given back here.
          if (err) {
            // The folder is answered as failed, so the walk ends with the error.
            (void)slots.TryRecv();
            objectResponse answer{.rPath = folderPath, .err = err};
            chanx::Select({chanx::Recv(dispatchCtx.Done()), chanx::Send(answers, &answer)});
          }
        }
      });
  // The dispatcher could not be started and nothing was queued. Both contexts are stopped and the
  // start error is returned.
  if (started) {
    stopDispatch();
    stopCoord();
    return started;
  }

  errorx::Error result;
  std::int64_t done = 0;
  // One folder known (the starting one) and none done; the loop ends when every known folder has
  // answered. Example: a root with subfolders home and trash gives done 1, queued 3 after the
  // root's answer, then 2 of 3, then 3 of 3.
  std::int64_t queued = 1;
  toWalk.Send(p.String());
  while (done != queued) {
    objectResponse answer;
    // Each answer counts as done, whether it carries subfolders or an error.
    if (chanx::Select({chanx::Recv(coordCtx.Done()), chanx::Recv(answers, &answer)}) == 0) {
      // Stopped before every folder was walked: the database is not up to date, say so.
      result = coordCtx.Err();
      break;
    }
    ++done;
    // The first failing folder ends the walk. Folders still running are stopped by the dispatch
    // stop below.
    if (answer.err) {
      result = answer.err;
      break;
    }
    for (std::string& sub : answer.rPathToWalk) {
      // Blocks while the folder queue is full, until the dispatcher takes a path or the context
      // ends.
      if (chanx::Select({chanx::Recv(coordCtx.Done()), chanx::Send(toWalk, &sub)}) == 0) {
        result = coordCtx.Err();
        break;
      }
      ++queued;
    }
    // The inner break only leaves the subfolder loop; this one leaves the walk.
    if (result) break;
    // Reported after each answered folder, once its subfolders are counted, so the total grows as
    // the tree is found.
    if (o_.status) o_.status(done, queued);
  }
  if (!result) {
    logx::Debug("Walking done", logx::String("user", o_.sub),
                logx::String("relative_path", p.String()));
  }
  // Runs on every way out (success, error or stop), so no dispatcher or folder task of this walk
  // is left running.
  stopDispatch();
  stopCoord();
  return result;
}

objectResponse handle::walk(const contextx::Sync& ctx, const path::RemotePath& p) {
  // Every return below carries rPath. An answer with no error and no subfolders needs nothing
  // further.
  objectResponse r{.rPath = p.String()};
  const std::string& rel = p.String();
  const path::LocalPath local = p.ToLocalPath();
  logx::Debug("Walking", logx::String("user", o_.sub), logx::String("relative_path", rel));

  // A folder gone before it could be read answers without error or subfolders, so the walk counts
  // it done. Any other failure ends the walk.
  auto folderInfo = dirx::Stat(local.String());
  if (!folderInfo) {
    if (!notExist(folderInfo.error())) r.err = folderInfo.error();
    return r;
  }
  // Checked between steps and at each entry, so a stopped walk gives up within one entry.
  if ((r.err = ctx.Err())) return r;

  logx::Debug("Finding children of folder", logx::String("user", o_.sub),
              logx::String("relative_path", rel), logx::String("os_path", local.String()));
  auto dir = dirx::Dir::Open(local.String());
  if (!dir) {
    if (!notExist(dir.error())) r.err = dir.error();
    return r;
  }
  auto names = dir->Names();
  if (!names) {
    if (!notExist(names.error())) r.err = names.error();
    return r;
  }

  logx::Debug("Checking fs items are still valid", logx::String("user", o_.sub),
              logx::String("relative_path", rel), logx::String("os_path", local.String()));
  std::vector<entryInfo> entries;
  entries.reserve(names->size());
  // Names are taken from the end of the listing back. The entries, and through them the new and
  // existing lists, keep that reversed order.
  for (auto it = names->rbegin(); it != names->rend(); ++it) {
    if ((r.err = ctx.Err())) return r;
    const std::string& name = *it;
    if (!nameIsUsable(name)) {
      // Outside input the client cannot carry: storing it would make the record unreadable to
      // the server, and a backslash would split the name into folders on Windows.
      logx::Warn("Leaving out a name that cannot be synchronised", logx::String("user", o_.sub),
                 logx::String("relative_path", rel),
                 logx::String("os_path", local.Join({name}).String()));
      continue;
    }
    // An entry that disappears between listing and stat is skipped quietly; other stat failures
    // are logged and skipped. Either way, a recorded entry left out here is classified as vanished
    // below.
    auto info = dir->StatChild(name);
    if (!info) {
      if (!notExist(info.error())) {
        logx::Error("Error stating file", logx::String("user", o_.sub),
                    logx::String("relative_path", p.Join({name}).String()),
                    logx::Err(info.error()));
      }
      continue;
    }
    // Each folder found is handed to the shell's directory status update. A failure there is only
    // logged.
    if (info->Dir) {
      if (auto err = o_.sh->UpdateDirStatus(local.Join({name}))) {
        logx::Error("Error adding item to placeholder updater", logx::String("user", o_.sub),
                    logx::String("relative_path", p.Join({name}).String()), logx::Err(err));
      }
    }
    entries.push_back(entryInfo{.name = name, .info = *info});
  }

  logx::Debug("Checking if folder is in the database", logx::String("user", o_.sub),
              logx::String("relative_path", rel), logx::String("os_path", local.String()));
  // The folder's record comes with its children's records, read together: comparing a listing
  // of many unchanged entries then costs one read instead of one per entry.
  auto item = o_.db->GetFolderWithChildren(rel);
  // Stays empty: a folder whose record was just made has no recorded children, so every entry
  // counts as new.
  model::FileSystemItem created;
  if (!item) {
    if (!errorx::Is(item.error(), idb::ErrFsItemNotFound)) {
      r.err = item.error();
      return r;
    }
    logx::Debug("Folder is not in the database, creating the entry", logx::String("user", o_.sub),
                logx::String("relative_path", rel), logx::String("os_path", local.String()));
    if ((r.err = createItemStatus(p, *folderInfo))) return r;
  }
  // The folder's recorded children, or none when its record was just created.
  const auto& recorded = item ? item->Folder.Children : created.Children;

  logx::Debug("Classifying items", logx::String("user", o_.sub), logx::String("relative_path", rel),
              logx::String("os_path", local.String()));
  const classified c = classify(entries, recorded);

  logx::Debug("Marking as awaiting deletion", logx::String("user", o_.sub),
              logx::String("relative_path", rel), logx::String("os_path", local.String()));
  // Each recorded name missing from disk is marked awaiting deletion, one update per name. The
  // first failure ends the folder.
  for (const std::string& name : c.vanished) {
    if ((r.err = ctx.Err())) return r;
    if ((r.err = markStatusAsAwaitingDeletion(p.Join({name})))) return r;
  }

  logx::Debug("Creating new children in the database", logx::String("user", o_.sub),
              logx::String("relative_path", rel), logx::String("os_path", local.String()));
  // All new children of the folder in one committed batch: a folder of many new files costs one
  // transaction, and once this returns they survive a kill of the process.
  std::vector<std::string> newFolders;
  std::vector<idb::FileSystemItemCreation> creations;
  creations.reserve(c.newEntries.size());
  for (const entryInfo* e : c.newEntries) {
    const path::RemotePath child = p.Join({e->name});
    creations.push_back({.Path = child.String(), .Item = newItemRecord(child, e->info)});
    // New subfolders are kept to be walked, since they may already hold entries.
    if (e->info.Dir) newFolders.push_back(child.String());
  }
  if (!creations.empty()) {
    // The batch gives one error per creation. The first error set ends the folder, leaving its
    // subfolders unwalked.
    for (const errorx::Error& err : o_.db->CreateFileSystemItems(creations)) {
      if ((r.err = err)) return r;
    }
  }

  logx::Debug("Updating entries", logx::String("user", o_.sub), logx::String("relative_path", rel),
              logx::String("os_path", local.String()));
  std::vector<std::string> existingFolders;
  // Opened at the first entry that needs its in-sync state, then shared by every existing entry of
  // this folder.
  folderStates states(local.String());
  for (const entryInfo* e : c.existing) {
    const path::RemotePath child = p.Join({e->name});
    // The child's record from the folder read above, passed on so an unchanged item needs no
    // second read. Null when the folder's record could not be read.
    const model::FileSystemItem* record = nullptr;
    if (item) {
      if (auto found = item->Children.find(e->name); found != item->Children.end()) {
        record = &found->second;
      }
    }
    // A failure ends the folder. On success, the returned record, unchanged or updated, carries
    // the commit flag checked next.
    auto updated = checkAndUpdateItemStatus(child, e->info, record);
    if (!updated) {
      r.err = updated.error();
      return r;
    }
    // Only items the server already agrees with are made in-sync placeholders. A failure is logged
    // and left for the next walk.
    if (updated->Commited == treesync::CommitedFlag::CommitedYes) {
      if (auto err = ensureMarkedInSync(e->info, child, local.Join({e->name}), states, e->name)) {
        logx::Error("Error marking item in sync", logx::String("user", o_.sub),
                    logx::String("relative_path", rel), logx::String("os_path", local.String()),
                    logx::Err(err));
      }
    }
    // Folders go to the list to walk and are never queued for a hydration check.
    if (e->info.Dir) {
      existingFolders.push_back(child.String());
      continue;
    }
    // Each existing file is queued for a hydration check on the handle's context, which outlives
    // the walk; new files never are. A failure to queue is only logged.
    if (auto added = o_.hydrationChecks->Add(ctx_, queuex::NewStringQueueItem(child.String()));
        !added) {
      logx::Debug("Error adding to hydrationChecksQueue", logx::String("user", o_.sub),
                  logx::String("relative_path", child.String()), logx::Err(added.error()));
    }
  }

  // New subfolders first, then existing ones; the coordinator queues them in this order.
  r.rPathToWalk = std::move(newFolders);
  r.rPathToWalk.insert(r.rPathToWalk.end(), std::make_move_iterator(existingFolders.begin()),
                       std::make_move_iterator(existingFolders.end()));
  return r;
}

}  // namespace discover
