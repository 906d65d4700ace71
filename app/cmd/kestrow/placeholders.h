// `kestrow status|pin|unpin|hydrate PATH`: work on one item of a sync root through the
// placeholder layer, as Explorer does on Windows. The state is set on the placeholder; the
// synchronisation running in another process sees the change and acts on it (it hydrates
// pinned items and frees unpinned ones).
//
// Status describes the item: whether it is a placeholder, its pin state, whether it is in sync
// and how many of its bytes are on disk. Pin and Unpin set the pin state (of a folder and
// everything below it). Hydrate brings the data of a file (or of every file below a folder)
// onto the disk now: through the layer when this process serves the root, else by reading the
// data, which the running synchronisation serves on demand; it fails when data is still
// missing afterwards (no synchronisation running).
//
// Each call returns the text to print or an error whose text names the path. Safe from any
// thread.
#pragma once

#include <string>

#include "app/cmd/kestrow/args.h"
#include "x/errorx/errorx.h"

namespace kestrow {

struct ItemState {
  bool exists = false;
  bool dir = false;
  bool placeholder = false;
  std::string pin{};  // "pinned", "unpinned", "inherited", "unspecified", "excluded"
  bool inSync = false;
  std::uint64_t size = 0;
  std::uint64_t onDisk = 0;  // bytes of data on disk (files)
};

errorx::Result<ItemState> ReadItemState(const std::string& path);
// The lines that `status` prints for one item.
std::string DescribeItem(const std::string& path, const ItemState& s);

errorx::Result<std::string> RunPathCommand(const PathCommand& cmd);

}  // namespace kestrow
