/*
 * Defines idb's sentinel errors and the default GetFolderWithChildren, which reads the folder and
 * then looks up each child it lists by its own full path.
 */
#include "app/internal/db/idb/idb.h"

namespace idb {

const errorx::Error ErrFsItemNotFound = errorx::Sentinel("fsItem not found");
const errorx::Error ErrFsItemAlreadyExists = errorx::Sentinel("fsItem already exists");
const errorx::Error ErrNotFound = errorx::Sentinel("not found");
const errorx::Error ErrFsItemMoveIntoItself = errorx::Sentinel("fsItem cannot move into itself");
const errorx::Error ErrDatabaseNotOpen = errorx::Sentinel("database not open");

errorx::Result<FolderWithChildren> DB::GetFolderWithChildren(std::string_view path) {
  auto folder = GetFileSystemItem(path);
  if (!folder) return errorx::Fail(folder.error());
  FolderWithChildren out;
  // The root already ends in a slash, so child "a" becomes "/a" rather than "//a"; under "/x" it
  // becomes "/x/a".
  const std::string prefix = path == "/" ? "/" : std::string(path) + "/";
  for (const auto& [name, child] : folder->Children) {
    (void)child;
    if (auto item = GetFileSystemItem(prefix + name)) out.Children.emplace(name, std::move(*item));
  }
  // Moved only after the loop, because the loop still reads folder->Children.
  out.Folder = std::move(*folder);
  return out;
}

}  // namespace idb
