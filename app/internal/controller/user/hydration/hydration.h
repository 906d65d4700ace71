// Package hydration: carries out the user's choice to keep files on the device or to free their
// space, one file at a time, and tells whether a whole tree is on disk.
//
// A pinned placeholder that is not wholly on disk is hydrated (its content arrives through the
// session's fetch-data callback while the hydration runs), an unpinned one that holds data is
// dehydrated, and an item that needed no work or was brought in line is marked in sync.
// Items below "/trash" and files that are not placeholders need nothing.
//
// Ownership: the session creates the handle and keeps it; the handle shares ownership of the
// path service, the status service and the item database it is given.
// Threads: CheckHydration runs on the hydration workers, several at once on different paths,
// and keeps no state (CheckHydrationInRun keeps what it read of a folder in the caller's
// FolderCache, which stays with one worker); IsTreeHydrated may be called from any thread and runs
// up to 40 item checks at once on tasks of the session context, all of which have ended when it
// returns.
#pragma once

#include <memory>
#include <string>

#include "app/internal/controller/user/path/path.h"
#include "app/internal/controller/user/shell/shell.h"
#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"

namespace idb {
class DB;
}

namespace hydration {

// "The tree is not fully hydrated": a file of the tree is not wholly on disk.
extern const errorx::Error ErrTreeNotHydrated;

// What a run of checks keeps of the folder it last looked into: the next path of that folder
// is read from it, and the pin state it passes on to its files is looked up once. One object
// serves one run of checks made one after another on one thread, and is dropped after it: a
// pin state changed during the run shows in the checks of the next run.
class FolderCache {
 public:
  FolderCache();
  FolderCache(FolderCache&&) noexcept;
  FolderCache& operator=(FolderCache&&) noexcept;
  ~FolderCache();

 private:
  friend class handle;
  struct State;
  std::unique_ptr<State> s_;
};

class Handle {
 public:
  virtual ~Handle() = default;

  // Brings the item at p in line with its pin state. True when it is settled (nothing more to
  // do for it now), false when it must be checked again later. Never fails: problems are
  // logged as warnings and give false; a file that vanished gives false silently. A hydration
  // that was cancelled counts as done.
  virtual bool CheckHydration(const path::RemotePath& p) = 0;

  // The same check as one of a run: what it reads of p's folder stays in `folder` for the next
  // path of that folder.
  virtual bool CheckHydrationInRun(const path::RemotePath& p, FolderCache& /*folder*/) {
    return CheckHydration(p);
  }

  // No error when every file at or below p is wholly on disk (or is no placeholder; a missing
  // p counts as on disk); ErrTreeNotHydrated as soon as one is not; any other error met on the
  // way; the context's error when the session context ends before the answer is known.
  [[nodiscard]] virtual errorx::Error IsTreeHydrated(const path::RemotePath& p) = 0;
};

struct Options {
  contextx::Sync ctx{};                   // the session context; bounds IsTreeHydrated
  std::shared_ptr<shell::Shell> shell{};  // status reports
  std::shared_ptr<path::Path> pathx{};    // the user's path service
  std::string sub{};                      // the user's identifier, logged as "user"
  std::shared_ptr<idb::DB> udb{};         // the item database; kept for the session
};

std::shared_ptr<Handle> New(Options options);

}  // namespace hydration
