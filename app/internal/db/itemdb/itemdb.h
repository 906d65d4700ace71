// Package itemdb: the item database of one user, on the kvstore.
//
// Records live in bucket "fs" under their UUID's 16 bytes as JSON (model::FileSystemItem);
// settings in bucket "meta". Paths are resolved from the root (16 zero bytes) by following
// Children name by name. Recently read or stored records stay in a cache for 30 s, swept every
// 5 s on the injected clock.
//
// A folder's record holds its whole children map, so rewriting it at each new child would make
// filling a large folder quadratic. CreateFileSystemItem therefore does not write at once: the
// new record and its parent's stay in the cache, marked pending, and are written together a few
// milliseconds later (5 ms, longer after an expensive write, at most 1 s) by a background task of
// the database, so that many creations share one transaction. Every other write, and Close,
// takes all pending records along in its own transaction; a failed background write is logged
// and retried. A crash in between loses only the items created in those last moments, which the
// next local walk finds again; the file never refers to a record it does not hold.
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
