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
// Ownership: the session owns the database, the path service, the queues and the status
// service; they must outlive the handle. Threads: Walk may be called from any thread, also
// several at once; the progress function is called on the calling thread of Walk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
};

class Handle {
 public:
  virtual ~Handle() = default;
  // Walks the tree at p. The first failing folder ends the walk with its error (folders not yet
  // walked are not walked); a folder that vanishes meanwhile is no error. When ctx ends before
  // the walk is complete, the walk stops and returns ctx's error.
  [[nodiscard]] virtual errorx::Error Walk(const contextx::Sync& ctx,
                                           const path::RemotePath& p) = 0;
};

// The discovery component of one user session, living on ctx.
std::unique_ptr<Handle> New(const contextx::Sync& ctx, Options options);

}  // namespace discover
