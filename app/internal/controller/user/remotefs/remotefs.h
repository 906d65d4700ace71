// Package remotefs: the per-user cached copy of the remote drive's folder tree.
//
// Handle answers the decision engine's questions about a folder's remote children, and other
// stages' questions about one remote child, from memory. A refresh task started by New asks
// the file API for "/" once a second. Listings carry no stamps of their entries, so below a
// folder whose syncLastModified moved (forward, or back when a folder was moved in from
// elsewhere with its own older stamp) every sub-folder is read again (up to 80 reads at a time)
// to learn its own stamp; below an unmoved stamp nothing is read. The refresh builds the
// affected part of the tree as a new tree, sharing everything else with the old one, and adds
// every folder whose listing really changed to the check-changes queue.
// Remote names become local path elements, so listing entries whose local name is not a valid
// single path element, and entries of "/shares" whose id would be "." or "..", are left out of
// the tree (and logged).
//
// The tree is written to the hidden file "<system data path>-cache.json" when the session's
// context ends and read back by New, so that a restart only fetches what changed meanwhile.
//
// Ownership and threads: New registers the refresh task on the given context; it stops and
// saves the cache when the context ends, and stopping the context waits for it. Readers
// (GetChildren, GetChild) may call from any thread. They wait while a refresh is running,
// from New until the first refresh succeeded, and while the server is unreachable; there is
// no time limit, so callers that must not wait check IsOnline first. The progress function is
// called on the refresh task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/internal/api/api.h"
#include "app/internal/controller/user/path/path.h"
#include "engine/provider.h"
#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"
#include "x/queuex/queuex.h"

namespace remotefs {

// Where folders whose remote listing changed are added.
using CheckChangesQueue = queuex::Queue<std::string, std::string>;

// Progress of building the tree: (folders answered so far, folders requested so far).
using StatusFunc = std::function<void(std::int64_t done, std::int64_t total)>;

class Handle : public treesync::RemoteFS {
 public:
  // The children of the folder at relativePath in listing order, each with its full path,
  // whether it is a folder and its etag. A folder that is not cached gives an empty list; the
  // only error is a tree that was never built ("item <path> not found").
  errorx::Result<treesync::RemoteItems> GetChildren(const std::string& relativePath) override = 0;
  // A copy of the listing entry for p, found by local name in its parent's listing. Errors:
  // "parent of <path> not found", "item <path> not found".
  virtual errorx::Result<api::FolderChild> GetChild(const path::RemotePath& p) = 0;
  // Whether the last refresh reached the server. Never waits.
  virtual bool IsOnline() const = 0;
};

// Loads the cache file, holds readers back until the first refresh succeeded and starts the
// refresh task on ctx. userPath is the user's system data path; authId goes into log entries
// as "user". status may be empty.
std::shared_ptr<Handle> New(const contextx::Sync& ctx, std::shared_ptr<api::Handle> api,
                            std::shared_ptr<CheckChangesQueue> checkChangesQueue,
                            std::string authId, StatusFunc status, std::string userPath);

}  // namespace remotefs
