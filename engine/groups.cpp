#include "engine/groups.h"

#include <cstddef>
#include <unordered_map>
#include <utility>

namespace treesync {

Groups classifyGroups(LocalItems local, RemoteItems remote) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // First remote index of every remote path. The keys view strings inside `remote`, which
  // stays untouched until the last lookup is done.
  std::unordered_map<std::string_view, std::size_t> firstRemote;
  firstRemote.reserve(remote.size());
  std::vector<std::size_t> firstOf(remote.size());
  for (std::size_t j = 0; j < remote.size(); ++j) {
    firstOf[j] = firstRemote.try_emplace(remote[j].RelativePath, j).first->second;
  }

  // For each local item, the first remote item of its path; for each first remote item,
  // whether some local item has its path (which then holds for its duplicates as well).
  std::vector<std::size_t> match(local.size(), kNone);
  std::vector<bool> pathMatched(remote.size(), false);
  std::size_t nConflicts = 0;
  if (!firstRemote.empty()) {
    for (std::size_t i = 0; i < local.size(); ++i) {
      auto it = firstRemote.find(local[i].RelativePath);
      if (it == firstRemote.end()) continue;
      match[i] = it->second;
      pathMatched[it->second] = true;
      ++nConflicts;
    }
  }
  firstRemote.clear();

  Groups g;
  g.exportList.reserve(local.size() - nConflicts);
  g.conflicts.reserve(nConflicts);
  for (std::size_t i = 0; i < local.size(); ++i) {
    if (match[i] == kNone) {
      g.exportList.push_back(std::move(local[i]));
    } else {
      // Copied: a path that the local side lists twice pairs both with the same remote item.
      g.conflicts.push_back(Conflict{std::move(local[i]), remote[match[i]]});
    }
  }
  for (std::size_t j = 0; j < remote.size(); ++j) {
    if (!pathMatched[firstOf[j]]) g.importList.push_back(std::move(remote[j]));
  }
  return g;
}

bool isDirectChild(std::string_view folder, std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  const std::size_t last = path.rfind('/');
  const std::string_view parent = last == 0 ? std::string_view("/") : path.substr(0, last);
  if (parent != folder) return false;
  std::size_t start = 1;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view elem =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string parentPath(std::string_view path) {
  const std::size_t last = path.rfind('/');
  if (last == std::string_view::npos) return ".";
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

}  // namespace treesync
