// Renames inside a connected sync root on Linux, observed after the fact with inotify: one
// watch per folder of the root, a move-from paired with its move-to by the kernel's cookie.
// A pair whose both ends lie in the root raises the connection's rename-completion callback
// with the source and the new absolute path. Moves into or out of the root raise nothing. A
// folder is watched only once its creation has been read, so a move into a folder made a
// moment before has no move-to; a placeholder found in such a folder when it is first watched
// completes the move-from of its name (when it is the only one that could).
// The watcher's thread runs on the connection's context; Stop ends it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace cfapi::linux_layer {

class RenameWatcher {
 public:
  virtual ~RenameWatcher() = default;
  // Asks the thread to end; the connection's context waits for it.
  virtual void Stop() = 0;
};

errorx::Result<std::unique_ptr<RenameWatcher>> StartRenameWatcher(const contextx::Sync& ctx,
                                                                  CfConnectionKey key,
                                                                  const std::string& root);

// Renames from to `to` below a connected root the way a program renames a placeholder on
// Windows: the connection's NotifyRename handler is raised first, and the rename is made only
// once the handler accepts it through CfExecuteNotifyRename. Returns the handler's answer
// (StatusSuccess when accepted and done); ErrCloudRequestTimeout when no answer came within
// 60 s of the fetch clock. Renames made any other way are only seen afterwards.
errorx::Result<NtStatus> RenameThroughLayer(const std::string& from, const std::string& to);

// Test seam: called on every rename watcher's thread before each read of its events; a test
// that blocks in it holds the watcher while the kernel's queue fills. Empty: nothing is called.
void SetRenameWatcherBeforeRead(std::function<void()> fn);

// Raises the rename-completion callback of a connection, if it is still connected.
void RaiseRenameCompletion(CfConnectionKey key, const std::string& from, const std::string& to);

}  // namespace cfapi::linux_layer
