// Package localfs: the decision engine's local side, served from the item database alone.
//
// GetChildren lists a folder's recorded children with their committed state and etag; it never
// looks at the disk (the discovery walk and the file-system events keep the database in step
// with it). While listing it hands every child to the path service's HandleItem, which dresses
// the special folders for Explorer.
//
// A one-slot lock makes GetChildren calls exclusive with each other and with whoever holds the
// lock through Lock/Unlock (the handling of one file-system event). GetChildren waits for the
// lock without limit; Lock gives up when its context ends.
//
// Ownership: the database and the path service belong to the session and must outlive the
// listing. Threads: all operations may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "app/internal/controller/user/path/path.h"
#include "app/internal/db/idb/idb.h"
#include "engine/provider.h"
#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"

namespace localfs {

class LocalFS : public treesync::LocalFS {
 public:
  // The children of the folder at relativePath (a remote path). A folder the database does not
  // know gives an empty list and no error; the order follows the database's children map.
  errorx::Result<treesync::LocalItems> GetChildren(const std::string& relativePath) override = 0;
  // Takes the lock, or returns ctx's error without it once ctx has ended.
  [[nodiscard]] virtual errorx::Error Lock(const contextx::Sync& ctx) = 0;
  // Releases the lock taken by Lock.
  virtual void Unlock() = 0;
};

struct Options {
  idb::DB* db = nullptr;
  const path::Path* pathx = nullptr;
  std::string sub{};  // the user, logged as "user"
};

std::unique_ptr<LocalFS> New(const contextx::Sync& ctx, Options options);

}  // namespace localfs
