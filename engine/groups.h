// Grouping of one folder's children by path, used by every folder check of the engine.
// Pure functions on values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/decision.h"

namespace treesync {

// A path that both sides list: the local item and the remote item with that path.
struct Conflict {
  const LocalItem& li;
  const RemoteItem& ri;
};

// The three groups of one folder's children. The items stay in the two listings as they were
// read; the groups hold positions in them, so grouping a large folder moves no item.
struct Groups {
  LocalItems local;
  RemoteItems remote;
  std::vector<std::uint32_t> exportList;  // local items whose path no remote item has
  std::vector<std::uint32_t> importList;  // remote items whose path no local item has
  // For each local item whose path a remote item has: that local item and the first remote
  // item of its path.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> conflicts;

  Conflict conflict(std::size_t k) const {
    return Conflict{local[conflicts[k].first], remote[conflicts[k].second]};
  }
};

// Matches items by exact byte equality of RelativePath, in time linear in the number of items.
// Each list keeps its source's order; a conflict pairs a local item with the first remote item
// of its path. A path listed twice by one side gives two entries: nothing is merged.
Groups classifyGroups(LocalItems local, RemoteItems remote);

// True when path is a direct child of folder: folder + "/" + one element ("/" + element for
// the root), every element of path non-empty and neither "." nor "..".
bool isDirectChild(std::string_view folder, std::string_view path);

// The two halves of isDirectChild, so that a listing checks its folder once and then only each
// item's name. isCleanAbsolute: path starts with "/" and no element is empty, "." or ".." ("/"
// itself is clean). isChildName: path is folder + "/" + a name that is not empty, ".", ".."
// and holds no "/"; folder must be clean.
bool isCleanAbsolute(std::string_view path);
bool isChildName(std::string_view cleanFolder, std::string_view path);

// The parent of a slash path: the text up to the last "/", "/" for a child of the root, "."
// for a path without "/".
std::string parentPath(std::string_view path);

}  // namespace treesync
