// Grouping of one folder's children by path, used by every folder check of the engine.
// Pure functions on values; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/decision.h"

namespace treesync {

// A path that both sides list: the local item and the remote item with that path.
struct Conflict {
  LocalItem li;
  RemoteItem ri;

  friend bool operator==(const Conflict&, const Conflict&) = default;
};

struct Groups {
  LocalItems exportList;            // local items whose path no remote item has
  RemoteItems importList;           // remote items whose path no local item has
  std::vector<Conflict> conflicts;  // one pair per local item whose path a remote item has
};

// Matches items by exact byte equality of RelativePath, in time linear in the number of items.
// Each list keeps its source's order; a conflict pairs a local item with the first remote item
// of its path. A path listed twice by one side gives two entries: nothing is merged.
Groups classifyGroups(LocalItems local, RemoteItems remote);

// True when path is a direct child of folder: folder + "/" + one element ("/" + element for
// the root), every element of path non-empty and neither "." nor "..".
bool isDirectChild(std::string_view folder, std::string_view path);

// The parent of a slash path: the text up to the last "/", "/" for a child of the root, "."
// for a path without "/".
std::string parentPath(std::string_view path);

}  // namespace treesync
