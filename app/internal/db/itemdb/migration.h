// Conversion of a database in the earlier path-keyed layout (olddb) into the current one.
// Internal to itemdb; runs inside NewUserDB before the database is opened, on the caller's
// thread, while nothing else uses either file.
#pragma once

#include <string>
#include <string_view>

#include "x/clockx/clockx.h"
#include "x/errorx/errorx.h"

namespace itemdb {

// Whether systemDataPath + ".db" is in the earlier layout: its bucket "fs" holds the key "/".
// Creates an empty database when the file is missing.
errorx::Result<bool> checkIfLegacyDB(const std::string& systemDataPath, clockx::Clock& clock);

// Builds systemDataPath + ".db.new" in the current layout from the legacy file and puts it in
// place of the database file. Fails with "Error migrating db: <cause>".
errorx::Result<void> doMigration(std::string_view authId, const std::string& systemDataPath,
                                 clockx::Clock& clock);

}  // namespace itemdb
