// Package idb: the item database as its users see it.
//
// DB records, for every item of one user's tree that the client knows, its identity, kind, name,
// size, modification time, last known remote etag and committed state, and two per-user
// settings. Paths are absolute, "/"-separated remote paths; the root is "/".
//
// A DB is owned by the user's session and may be used from any thread. Records handed out are
// the caller's own copies.
//
// Durability: every call that changes something returns only once its change is committed to
// the file, so an item that a call reported as created survives a kill of the process (and a
// crash of the machine up to the file system's last sync). Calls made at the same time from
// several threads share one transaction (group commit): a thread waits at most for the
// transaction in progress and then for the one that carries its own change, so many workers
// calling at once cost about as much as one caller. A caller that has many items to create at
// once (a folder's listing) passes them to CreateFileSystemItems, which commits them together.
// Reads see every change already made, including one whose transaction is still being written.
// When a transaction fails, every call whose change it carried (or that was made on top of it)
// returns the error, and later calls see only what the file holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/internal/db/model/model.h"
#include "engine/commited_flag.h"
#include "x/errorx/errorx.h"

namespace idb {

// "fsItem not found": a path or an item record does not exist.
extern const errorx::Error ErrFsItemNotFound;
// "fsItem already exists": creating a path that exists.
extern const errorx::Error ErrFsItemAlreadyExists;
// "not found": a user setting has never been stored.
extern const errorx::Error ErrNotFound;
// "fsItem cannot move into itself": a move whose target lies inside the item being moved.
extern const errorx::Error ErrFsItemMoveIntoItself;
// "database not open": the database was closed (the session is stopping); nothing was read or
// changed.
extern const errorx::Error ErrDatabaseNotOpen;

// A partial update: an absent field leaves the stored value unchanged.
struct FileSystemItemUpdate {
  std::optional<bool> Dir = std::nullopt;
  std::optional<model::Timestamp> ModifiedAt = std::nullopt;
  std::optional<std::uint64_t> Size = std::nullopt;
  std::optional<std::string> Etag = std::nullopt;
  std::optional<treesync::CommitedFlag> Commited = std::nullopt;
};

// A folder's record with its children's records, read together.
struct FolderWithChildren {
  model::FileSystemItem Folder;
  // By name, as in Folder.Children; a child whose record cannot be read is left out (reading
  // it alone says why).
  std::unordered_map<std::string, model::FileSystemItem> Children;
};

// One entry of CreateFileSystemItems.
struct FileSystemItemCreation {
  std::string Path;
  model::FileSystemItem Item;
};

enum class MoveItemFlags : std::int32_t {
  // Records a move or rename in the tree.
  MoveItemUpdatePath = 0,
  // Leaves the tree as it is and marks the source and its descendants
  // CommitedAwaitingRemoteDeletion.
  MoveItemMarkAwaitingRemoteDeletion = 1,
};

class DB {
 public:
  virtual ~DB() = default;

  // A copy of the item at path, or ErrFsItemNotFound.
  virtual errorx::Result<model::FileSystemItem> GetFileSystemItem(std::string_view path) = 0;
  // The item at path with the records of its children, read at once: a caller that compares a
  // whole folder listing (the local walk) makes one call instead of one per child. The default
  // reads them one by one.
  virtual errorx::Result<FolderWithChildren> GetFolderWithChildren(std::string_view path);
  // Stores a new item at path (ErrFsItemAlreadyExists when taken, ErrFsItemNotFound when the
  // parent is missing). The item's ID is chosen here.
  virtual errorx::Result<void> CreateFileSystemItem(std::string_view path,
                                                    model::FileSystemItem item) = 0;
  // Creates each entry in order, exactly as CreateFileSystemItem would (an entry may be the
  // parent of a later one), and commits them in one transaction. Returns one error per entry,
  // "no error" for each created one; an entry that fails does not stop the others. If the
  // transaction fails, every entry that was created reports that failure instead. Concurrent
  // calls (the walk's folder tasks) share transactions like single calls. Meant for callers
  // with many items at once, such as the local walk adding a folder's listing; tens of
  // thousands per call are fine.
  virtual std::vector<errorx::Error> CreateFileSystemItems(
      std::span<const FileSystemItemCreation> items) = 0;
  // Applies the fields of update that change something and returns the updated item. A change of
  // time, size or folder-to-file makes the item CommitedNo whatever Commited says; marking it
  // CommitedAwaitingRemoteDeletion marks its descendants too.
  virtual errorx::Result<model::FileSystemItem> UpdateFileSystemItem(
      std::string_view path, const FileSystemItemUpdate& update) = 0;
  // Removes the item and its whole subtree.
  virtual errorx::Result<void> DeleteFileSystemItem(std::string_view path) = 0;
  // With MoveItemUpdatePath, records the move or rename of from to to. A target that is
  // another existing item is refused with ErrFsItemAlreadyExists, a target inside from itself
  // with ErrFsItemMoveIntoItself; a refused move changes nothing. Moving an item onto its own
  // path leaves it in place.
  virtual errorx::Result<void> MoveItem(std::string_view from, std::string_view to,
                                        MoveItemFlags flags) = 0;

  // The stored storage-folder override, or ErrNotFound when none or empty.
  virtual errorx::Result<std::string> GetUserStoragePath() = 0;
  virtual errorx::Result<void> SetUserStoragePath(std::string_view path) = 0;
  // The stored flag, or ErrNotFound when never stored.
  virtual errorx::Result<bool> UserOptionHomeItemsPinnedByDefaultIs() = 0;
  virtual errorx::Result<void> UserOptionHomeItemsPinnedByDefaultSet(bool flag) = 0;

  // Waits for calls in progress, then closes the file. Later calls fail.
  virtual errorx::Result<void> Close() = 0;
};

}  // namespace idb
