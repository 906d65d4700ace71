// Package olddb: read access to an item database in the earlier, path-keyed layout.
//
// That layout has one bucket "fs"; each key is an item's absolute path ("/" for the root) and
// each value the JSON record below, whose "children" object lists the children by their full
// paths. Only the migration to the current layout reads it. A UserDB serialises its own
// operations and may be used from any thread; it is owned by whoever opened it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/db/kvstore/kvstore.h"
#include "app/internal/db/model/model.h"
#include "engine/commited_flag.h"
#include "x/clockx/clockx.h"
#include "x/errorx/errorx.h"

namespace olddb {

// "FileSystemItem not found".
extern const errorx::Error ErrFileSystemItemNotFound;

// A record of the earlier layout.
struct FileSystemItem {
  bool Dir = false;
  std::string Path;
  model::Timestamp ModifiedAt;
  std::uint64_t Size = 0;
  std::string Etag;
  treesync::CommitedFlag Commited = treesync::CommitedFlag::CommitedYes;
  std::vector<std::string> Children;  // full paths, in the order the record lists them

  // The record as the earlier layout stores it, each child mapped to null.
  std::string JSONEncode() const;
};

// Decodes a record of the earlier layout; values it cannot mean (a "commited" outside 0..2, a
// date the calendar does not have) are errors.
errorx::Result<FileSystemItem> JSONToFileSystemItem(std::string_view text);

class UserDB {
 public:
  // Opens systemDataPath + ".db" (mode 0600, at most 2 s wait for exclusive access), creating
  // the bucket "fs" and the root record when missing.
  static errorx::Result<std::unique_ptr<UserDB>> New(std::string_view authId,
                                                     const std::string& systemDataPath,
                                                     clockx::Clock& clock = clockx::Real());

  // The record at path. A missing record is also removed from its parent's children, so a
  // dangling entry is reported once; the result is then ErrFileSystemItemNotFound.
  errorx::Result<FileSystemItem> GetFileSystemItem(std::string_view path);

  errorx::Result<void> Close();

 private:
  explicit UserDB(std::unique_ptr<kvstore::Store> db) : db_(std::move(db)) {}
  std::mutex mu_;  // serialises the operations
  std::unique_ptr<kvstore::Store> db_;
};

}  // namespace olddb
