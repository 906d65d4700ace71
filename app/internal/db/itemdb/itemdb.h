// Package itemdb: the item database of one user, on the kvstore.
//
// Records live in bucket "fs" under their UUID's 16 bytes as JSON (model::FileSystemItem);
// settings in bucket "meta". Paths are resolved from the root (16 zero bytes) by following
// Children name by name. Recently read or stored records stay in a cache for 30 s, swept every
// 5 s on the injected clock.
//
// Every write call returns once its transaction is committed (see idb.h): concurrent callers
// share transactions, and CreateFileSystemItems commits many creations at once. A folder's
// record holds its whole children map; so that filling a large folder costs time in proportion
// to the number of children, not its square, new entries of a folder already stored are kept in
// bucket "fs_children" beside its record until there are about half as many as the folder has
// children, and are folded into the record then and at Close.
//
// NewUserDB first converts a database in the earlier path-keyed layout (see migration.h).
// The returned DB is owned by the caller; Close (or destruction) ends its tasks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/internal/db/idb/idb.h"
#include "x/clockx/clockx.h"
#include "x/errorx/errorx.h"

namespace itemdb {

// Whether the database file of the account (system data path + ".db") exists. A missing file
// is false without error; other failures, including a missing profile folder, are returned.
errorx::Result<bool> UserDBExists(std::string_view authId);

// Opens (creating when missing) the database at systemDataPath + ".db", waiting at most 2 s for
// exclusive access, after migrating a legacy database found there.
errorx::Result<std::unique_ptr<idb::DB>> NewUserDB(std::string_view authId,
                                                   const std::string& systemDataPath,
                                                   clockx::Clock& clock = clockx::Real());

}  // namespace itemdb
