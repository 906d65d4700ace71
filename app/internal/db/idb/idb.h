// Package idb: the item database as its users see it.
//
// DB records, for every item of one user's tree that the client knows, its identity, kind, name,
// size, modification time, last known remote etag and committed state, and two per-user
// settings. Paths are absolute, "/"-separated remote paths; the root is "/".
//
// A DB is owned by the user's session and may be used from any thread. Records handed out are
// the caller's own copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// A partial update: an absent field leaves the stored value unchanged.
struct FileSystemItemUpdate {
  std::optional<bool> Dir = std::nullopt;
  std::optional<model::Timestamp> ModifiedAt = std::nullopt;
  std::optional<std::uint64_t> Size = std::nullopt;
  std::optional<std::string> Etag = std::nullopt;
  std::optional<treesync::CommitedFlag> Commited = std::nullopt;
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
  // Stores a new item at path (ErrFsItemAlreadyExists when taken, ErrFsItemNotFound when the
  // parent is missing). The item's ID is chosen here.
  virtual errorx::Result<void> CreateFileSystemItem(std::string_view path,
                                                    model::FileSystemItem item) = 0;
  // Applies the fields of update that change something and returns the updated item. A change of
  // time, size or folder-to-file makes the item CommitedNo whatever Commited says; marking it
  // CommitedAwaitingRemoteDeletion marks its descendants too.
  virtual errorx::Result<model::FileSystemItem> UpdateFileSystemItem(
      std::string_view path, const FileSystemItemUpdate& update) = 0;
  // Removes the item and its whole subtree.
  virtual errorx::Result<void> DeleteFileSystemItem(std::string_view path) = 0;
  virtual errorx::Result<void> MoveItem(std::string_view from, std::string_view to,
                                        MoveItemFlags flags) = 0;

  // The stored storage-folder override, or ErrNotFound when none or empty.
  virtual errorx::Result<std::string> GetUserStoragePath() = 0;
  virtual errorx::Result<void> SetUserStoragePath(std::string_view path) = 0;
  // The stored flag, or ErrNotFound when never stored.
  virtual errorx::Result<bool> UserOptionHomeItemsPinnedByDefaultIs() = 0;
  virtual errorx::Result<void> UserOptionHomeItemsPinnedByDefaultSet(bool flag) = 0;

  // Writes what is still pending and closes the file. Later calls fail.
  virtual errorx::Result<void> Close() = 0;
};

}  // namespace idb
