// Package discover: keeps the item database in step with the disk.
//
// Walk goes through the folder tree below (and including) a folder, up to 40 folders at a
// time, and for each folder brings the database up to date: entries new on disk are recorded
// as uncommitted, recorded children gone from disk are marked as awaiting deletion on the
// server (with everything below them), changed entries (size, kind, or modification time to the
// millisecond) become uncommitted, unchanged committed entries are made sure to be in-sync
// placeholders, and every file is queued for a hydration check. Each folder is listed once and
// compared against its recorded children. Names the client cannot carry (not valid UTF-8, or
// holding a backslash on Linux, where it would read as a separator on Windows and on the
// server) are left out with one warning each and never reach the database. A Walk that returns
// without error has its records committed by the database.
//
// With a watcher, every change on disk is turned into database updates and folder checks too.
// An event waits 2 s in a queue, where repeats of one kind for one path collapse; events are
// then handled in batches (2 s after the first, extended by 2 s after each removal, a removal
// covering earlier removals below it) under the local listing's lock: a new or changed item is
// recorded as uncommitted (a folder is walked), a vanished one is marked as awaiting deletion
// with everything below it, changed files are queued for a hydration check, and the folder
// concerned is put on the check-changes queue, except for desktop.ini files: the folder that
// lists a new or vanished item (whose check decides on it), or a folder whose content changed.
// Events on the storage folder itself or outside it are ignored.
//
// Ownership: the session owns the database, the path service, the queues and the status
// service; they must outlive the handle. Threads: Walk may be called from any thread, also
// several at once; the progress function is called on the calling thread of Walk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/internal/controller/user/discover/fs_watcher.h"
#include "app/internal/controller/user/localfs/localfs.h"
#include "app/internal/controller/user/path/path.h"
#include "app/internal/controller/user/shell/shell.h"
#include "app/internal/db/idb/idb.h"
#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"
#include "x/queuex/queuex.h"

namespace discover {

using StringQueue = queuex::Queue<std::string, std::string>;

struct Options {
  idb::DB* db = nullptr;
  const path::Path* pathx = nullptr;
  std::string sub{};  // the user, logged as "user"
  std::shared_ptr<localfs::LocalFS> lfs{};
  // Every file the walk finds is added here (the session's hydration-check queue).
  std::shared_ptr<StringQueue> hydrationChecks{};
  // Folders whose content changed while the session runs (fed by file-system events).
  std::shared_ptr<StringQueue> checkChangesQueue{};
  // Walk progress: folders done and folders known so far; may be empty.
  std::function<void(std::int64_t done, std::int64_t total)> status{};
  std::shared_ptr<shell::Shell> sh{};
  // Makes the watcher of the storage folder (NewSystemWatcher in the program); lfs and both
  // queues are then required. Without one the component only walks.
  NewWatcherFunc newWatcher{};
};

class Handle {
 public:
  virtual ~Handle() = default;
  // Walks the tree at p. The first failing folder ends the walk with its error (folders not yet
  // walked are not walked); a folder that vanishes meanwhile is no error. When ctx ends before
  // the walk is complete, the walk stops and returns ctx's error.
  [[nodiscard]] virtual errorx::Error Walk(const contextx::Sync& ctx,
                                           const path::RemotePath& p) = 0;
  // Hands a pause (or start) signal to the event worker, which takes it when it next waits,
  // after the batch it may be handling; paused, it leaves events waiting in the event queue.
  // Returns at once unless an earlier signal of the same kind has not been taken yet; then it
  // waits for that, or for the end of ctx (returning ctx's error).
  [[nodiscard]] virtual errorx::Error Pause(const contextx::Sync& ctx) = 0;
  [[nodiscard]] virtual errorx::Error Start(const contextx::Sync& ctx) = 0;
};

// The discovery component of one user session, living on ctx. With a watcher, it watches the
// storage folder until ctx ends or the handle is destroyed (which waits for its tasks); it
// fails only when the watcher cannot be made or what watching needs is missing.
errorx::Result<std::unique_ptr<Handle>> New(const contextx::Sync& ctx, Options options);

}  // namespace discover
