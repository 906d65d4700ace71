/*
 * Implements the in-memory trees with one mutex over two maps, one of listings by folder path and
 * one of forced failures by folder, plus a call counter. Mutators place items by
 * treesync::parentPath, and list, the single reader behind both GetChildren overrides, checks
 * failures before listings.
 */
#include "engine/memfs/memfs.h"

#include <algorithm>
#include <utility>

#include "engine/groups.h"

namespace memfs {

template <class Item>
void Tree<Item>::Add(Item item) {
  // Computed before taking the lock, so the lock covers only the map update.
  std::string parent = treesync::parentPath(item.RelativePath);
  std::lock_guard lock(mu_);
  listings_[std::move(parent)].push_back(std::move(item));
}

template <class Item>
void Tree<Item>::Put(Item item) {
  std::string parent = treesync::parentPath(item.RelativePath);
  std::lock_guard lock(mu_);
  auto& listing = listings_[std::move(parent)];
  // Only the first item with the same path is replaced; later duplicates added by Add stay.
  auto it = std::find_if(listing.begin(), listing.end(),
                         [&](const Item& x) { return x.RelativePath == item.RelativePath; });
  if (it != listing.end()) {
    *it = std::move(item);
  } else {
    listing.push_back(std::move(item));
  }
}

template <class Item>
void Tree<Item>::AddRaw(const std::string& folder, Item item) {
  std::lock_guard lock(mu_);
  listings_[folder].push_back(std::move(item));
}

template <class Item>
void Tree<Item>::Remove(const std::string& path) {
  const std::string parent = treesync::parentPath(path);
  // The trailing slash keeps "/ab" when "/a" is removed; for "/", every listing whose key starts
  // with "/" is erased.
  const std::string below = path == "/" ? path : path + "/";
  std::lock_guard lock(mu_);
  if (auto it = listings_.find(parent); it != listings_.end()) {
    std::erase_if(it->second, [&](const Item& x) { return x.RelativePath == path; });
  }
  std::erase_if(listings_,
                [&](const auto& kv) { return kv.first == path || kv.first.starts_with(below); });
}

template <class Item>
void Tree<Item>::FailOn(const std::string& folder, errorx::Error err) {
  std::lock_guard lock(mu_);
  if (err) {
    failures_[folder] = std::move(err);
  } else {
    failures_.erase(folder);
  }
}

template <class Item>
std::size_t Tree<Item>::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

template <class Item>
std::size_t Tree<Item>::Size() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& kv : listings_) n += kv.second.size();
  return n;
}

template <class Item>
errorx::Result<std::vector<Item>> Tree<Item>::list(const std::string& folder) {
  std::lock_guard lock(mu_);
  // Counted before the failure check, so Calls includes failed listings.
  ++calls_;
  if (auto it = failures_.find(folder); it != failures_.end()) return errorx::Fail(it->second);
  if (auto it = listings_.find(folder); it != listings_.end()) return it->second;
  // A folder that was never added lists as empty, not as an error.
  return std::vector<Item>{};
}

// The member bodies live in this file, so both item types are instantiated here to match the
// extern declarations in the header.
template class Tree<treesync::LocalItem>;
template class Tree<treesync::RemoteItem>;

}  // namespace memfs
