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
