// In-memory folder trees for tests and benchmarks: LocalTree is a treesync::LocalFS and
// RemoteTree a treesync::RemoteFS, each a map from folder path to that folder's listing.
//
// A listing keeps the order in which items were added, and GetChildren returns a copy of it,
// so a test fixes the order in which the engine sees siblings. Nothing checks that items
// make a consistent tree: a folder item need not exist for its listing to exist, and AddRaw
// puts any item into any listing, which is how tests feed the engine bad input. FailOn makes
// the listing of one folder fail, to test error paths.
//
// All operations lock the tree, so checks may run on several threads while a test edits it.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/decision.h"
#include "engine/provider.h"
#include "x/errorx/errorx.h"

namespace memfs {

template <class Item>
class Tree {
 public:
  // Appends item to the listing of its parent folder (the path up to the last "/", "/" for a
  // child of the root). Does not look for an item of the same path: adding it twice lists it
  // twice.
  void Add(Item item);
  // Replaces the item of the same path in its parent's listing, in place, or appends it.
  void Put(Item item);
  // Appends item to the listing of folder whatever its path says.
  void AddRaw(const std::string& folder, Item item);
  // Removes every item of that path from its parent's listing, and every listing at or below
  // that path.
  void Remove(const std::string& path);
  // GetChildren(folder) fails with err from now on; a no-error value clears it.
  void FailOn(const std::string& folder, errorx::Error err);
  // Number of GetChildren calls so far.
  std::size_t Calls() const;
  // Number of items in all listings.
  std::size_t Size() const;

 protected:
  errorx::Result<std::vector<Item>> list(const std::string& folder);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<Item>> listings_;  // guarded by mu_
  std::unordered_map<std::string, errorx::Error> failures_;      // guarded by mu_
  std::size_t calls_ = 0;                                        // guarded by mu_
};

class LocalTree final : public Tree<treesync::LocalItem>, public treesync::LocalFS {
 public:
  errorx::Result<treesync::LocalItems> GetChildren(const std::string& relativePath) override {
    return list(relativePath);
  }
};

class RemoteTree final : public Tree<treesync::RemoteItem>, public treesync::RemoteFS {
 public:
  errorx::Result<treesync::RemoteItems> GetChildren(const std::string& relativePath) override {
    return list(relativePath);
  }
};

extern template class Tree<treesync::LocalItem>;
extern template class Tree<treesync::RemoteItem>;

}  // namespace memfs
