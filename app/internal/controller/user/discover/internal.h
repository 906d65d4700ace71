// The discovery component's record, shared by its source files (the walk here; file-system
// events beside it).
#pragma once

#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/internal/controller/user/discover/discover.h"
#include "app/internal/controller/user/discover/events.h"
#include "x/dirx/dirx.h"
#include "x/windowsx/cfapi/cfapi.h"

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

// The in-sync states of one folder's entries, the folder opened at the first question. When it
// cannot be opened, each question is answered through the entry's own path instead.
class folderStates {
 public:
  explicit folderStates(std::string folder) : folder_(std::move(folder)) {}
  // Null when the folder could not be opened.
  const cfapi::FolderStates* Get();

 private:
  std::string folder_;
  bool tried_ = false;
  std::optional<cfapi::FolderStates> states_;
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

// The record of an item found on disk and not yet in the database: uncommitted (the root
// excepted), without etag.
model::FileSystemItem newItemRecord(const path::RemotePath& p, const dirx::Info& info);

// Whether a name found on disk can be carried to the server and stored.
bool nameIsUsable(std::string_view name);

class handle final : public Handle {
 public:
  handle(const contextx::Sync& ctx, Options o);
  ~handle() override;

  errorx::Error Walk(const contextx::Sync& ctx, const path::RemotePath& p) override;
  errorx::Error Pause(const contextx::Sync& ctx) override;
  errorx::Error Start(const contextx::Sync& ctx) override;

  // Makes the watcher and starts the event tasks, when the options ask for a watcher.
  errorx::Error startEvents();

 private:
  objectResponse walk(const contextx::Sync& ctx, const path::RemotePath& p);
  errorx::Error createItemStatus(const path::RemotePath& p, const dirx::Info& info);
  // record, when given, is the item's record as just read with its folder.
  errorx::Result<model::FileSystemItem> checkAndUpdateItemStatus(
      const path::RemotePath& p, const dirx::Info& info,
      const model::FileSystemItem* record = nullptr);
  errorx::Error markStatusAsAwaitingDeletion(const path::RemotePath& p);
  errorx::Error ensureMarkedInSync(const dirx::Info& info, const path::RemotePath& p,
                                   const path::LocalPath& local);
  // The same, reading the state first through the folder's open states (the entry `name`).
  errorx::Error ensureMarkedInSync(const dirx::Info& info, const path::RemotePath& p,
                                   const path::LocalPath& local, folderStates& states,
                                   std::string_view name);

  // File-system events (events.cpp, event_handlers.cpp).
  void intake(const contextx::Sync& ctx);
  // Puts one change on the event queue.
  void queueEvent(const windowsx::FSEvent& e);
  void eventWorker(const contextx::Sync& ctx);
  void eventLoop(const contextx::Sync& ctx);
  void shutdown(const contextx::StopFunc& stopWork);
  void handleBatch(const contextx::Sync& ctx, const windowsx::FSEvent& first);
  // Handles one event; the folder it asks to check, if any.
  std::optional<std::string> handleEvent(const contextx::Sync& ctx, const windowsx::FSEvent& e);
  // A created or removed item changes the listing of its folder, which is checked. A write
  // answers whether the path itself is a folder whose content is to be checked.
  void onCreate(const contextx::Sync& ctx, const path::RemotePath& remote,
                const path::LocalPath& local);
  bool onWrite(const contextx::Sync& ctx, const path::RemotePath& remote,
               const path::LocalPath& local);
  void onRemove(const path::RemotePath& remote, const path::LocalPath& local);
  // The old name of a rename.
  void onRenamedAway(const path::RemotePath& remote, const path::LocalPath& local);
  // An item gone from its path: its record (and everything below it) awaits deletion.
  void onVanished(const path::RemotePath& remote, const path::LocalPath& local);

  contextx::Sync ctx_;
  Options o_;

  std::unique_ptr<Watcher> fsWatcher_;
  chanx::Chan<chanx::Unit> pauseEvent_ = chanx::Chan<chanx::Unit>::Make(1);
  chanx::Chan<chanx::Unit> startEvent_ = chanx::Chan<chanx::Unit>::Make(1);
  std::shared_ptr<EventQueue> events_;
  // The event tasks' own context, a child of ctx_: it ends with ctx_ or with the handle.
  contextx::Sync own_;
  contextx::StopFunc stopOwn_;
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
