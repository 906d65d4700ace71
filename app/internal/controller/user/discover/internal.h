// The discovery component's record, shared by its source files (the walk here; file-system
// events beside it).
#pragma once

#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/internal/controller/user/discover/discover.h"
#include "x/dirx/dirx.h"

namespace discover {

// The answer of one folder walk to the walk's coordinator.
struct objectResponse {
  std::string rPath{};
  errorx::Error err{};
  std::vector<std::string> rPathToWalk{};
};

// One entry found on disk.
struct entryInfo {
  std::string name{};
  dirx::Info info{};
};

// The entries of a folder against its recorded children (names as keys).
struct classified {
  std::vector<const entryInfo*> newEntries;
  std::vector<std::string> vanished;
  std::vector<const entryInfo*> existing;
};

// Entries keep their order; vanished names come in the order of the recorded map. Names are
// compared byte for byte, so a change of case alone is one vanished and one new name.
template <class ChildMap>
classified classify(const std::vector<entryInfo>& entries, const ChildMap& recorded);

// Whether a name found on disk can be carried to the server and stored.
bool nameIsUsable(std::string_view name);

class handle final : public Handle {
 public:
  handle(const contextx::Sync& ctx, Options o);

  errorx::Error Walk(const contextx::Sync& ctx, const path::RemotePath& p) override;

 private:
  objectResponse walk(const contextx::Sync& ctx, const path::RemotePath& p);
  errorx::Error createItemStatus(const path::RemotePath& p, const dirx::Info& info);
  errorx::Result<model::FileSystemItem> checkAndUpdateItemStatus(const path::RemotePath& p,
                                                                 const dirx::Info& info);
  errorx::Error markStatusAsAwaitingDeletion(const path::RemotePath& p);
  errorx::Error ensureMarkedInSync(const dirx::Info& info, const path::RemotePath& p,
                                   const path::LocalPath& local);

  contextx::Sync ctx_;
  Options o_;
};

template <class ChildMap>
classified classify(const std::vector<entryInfo>& entries, const ChildMap& recorded) {
  classified out;
  std::unordered_set<std::string_view> onDisk;
  onDisk.reserve(entries.size());
  for (const entryInfo& e : entries) {
    onDisk.insert(e.name);
    if (recorded.contains(e.name)) {
      out.existing.push_back(&e);
    } else {
      out.newEntries.push_back(&e);
    }
  }
  for (const auto& [name, child] : recorded) {
    (void)child;
    if (!onDisk.contains(name)) out.vanished.push_back(name);
  }
  return out;
}

}  // namespace discover
