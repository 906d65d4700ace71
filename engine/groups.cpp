#include "engine/groups.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <utility>

namespace treesync {

namespace {

constexpr std::size_t kNone32 = std::numeric_limits<std::uint32_t>::max();

// The remote paths of one listing in an open-addressing table: each slot holds part of the
// path's hash and 1 + the index of the first remote item with that path (0: empty). Flat
// arrays keep the lookups of a 100k-item folder within few cache misses; std::unordered_map
// spends most of the grouping time walking its node chains.
class PathIndex {
 public:
  explicit PathIndex(const RemoteItems& remote) : remote_(remote) {
    std::size_t cap = 16;
    while (cap < remote.size() * 2) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
  }

  // Adds remote item j and returns the index of the first remote item with its path.
  std::size_t insert(std::size_t j) {
    const std::string_view p = remote_[j].RelativePath;
    const std::size_t h = std::hash<std::string_view>{}(p);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.index == 0) {
        s = Slot{tag, static_cast<std::uint32_t>(j + 1)};
        return j;
      }
      if (s.tag == tag && remote_[s.index - 1].RelativePath == p) return s.index - 1;
    }
  }

  // The index of the first remote item with path p, or kNone.
  std::size_t find(std::string_view p) const {
    const std::size_t h = std::hash<std::string_view>{}(p);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.index == 0) return kNone;
      if (s.tag == tag && remote_[s.index - 1].RelativePath == p) return s.index - 1;
    }
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t index = 0;
  };
  const RemoteItems& remote_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

}  // namespace

Groups classifyGroups(LocalItems local, RemoteItems remote) {
  constexpr std::size_t kNone = PathIndex::kNone;
  // Positions are 32-bit; a listing of four billion items cannot be held in memory anyway.
  if (local.size() >= kNone32 || remote.size() >= kNone32) std::abort();

  Groups g;
  {
    // For each remote item, the first remote item of its path.
    PathIndex index(remote);
    std::vector<std::uint32_t> firstOf(remote.size());
    for (std::size_t j = 0; j < remote.size(); ++j) {
      firstOf[j] = static_cast<std::uint32_t>(index.insert(j));
    }
    // Local items in order: a conflict with the first remote item of the path, or an export.
    // A first remote item that some local item matches takes its duplicates out of the
    // imports with it.
    std::vector<bool> pathMatched(remote.size(), false);
    for (std::size_t i = 0; i < local.size(); ++i) {
      const std::size_t j = remote.empty() ? kNone : index.find(local[i].RelativePath);
      if (j == kNone) {
        g.exportList.push_back(static_cast<std::uint32_t>(i));
      } else {
        g.conflicts.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
        pathMatched[j] = true;
      }
    }
    for (std::size_t j = 0; j < remote.size(); ++j) {
      if (!pathMatched[firstOf[j]]) g.importList.push_back(static_cast<std::uint32_t>(j));
    }
  }
  g.local = std::move(local);
  g.remote = std::move(remote);
  return g;
}

namespace {

bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != "..";
}

}  // namespace

bool isCleanAbsolute(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  // One pass over the bytes: deep folders have thousands of short elements.
  std::size_t len = 0;  // length of the current element
  bool dotsOnly = true;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (len == 0 || (dotsOnly && len <= 2)) return false;
      len = 0;
      dotsOnly = true;
    } else {
      ++len;
      dotsOnly = dotsOnly && path[i] == '.';
    }
  }
  return true;
}

bool isChildName(std::string_view cleanFolder, std::string_view path) {
  // "/" + name below the root, folder + "/" + name elsewhere.
  const std::size_t prefix = cleanFolder.size() == 1 ? 1 : cleanFolder.size() + 1;
  if (path.size() <= prefix || path[prefix - 1] != '/') return false;
  if (path.substr(0, cleanFolder.size()) != cleanFolder) return false;
  const std::string_view name = path.substr(prefix);
  return isPlainName(name) && name.find('/') == std::string_view::npos;
}

bool isDirectChild(std::string_view folder, std::string_view path) {
  return isCleanAbsolute(folder) && isChildName(folder, path);
}

std::string parentPath(std::string_view path) {
  const std::size_t last = path.rfind('/');
  if (last == std::string_view::npos) return ".";
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

}  // namespace treesync
