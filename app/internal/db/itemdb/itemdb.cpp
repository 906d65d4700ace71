#include "app/internal/db/itemdb/itemdb.h"

#include "app/internal/config/config.h"
#include "app/internal/db/dbtools/dbtools.h"
#include "app/internal/db/itemdb/migration.h"
#include "app/internal/db/itemdb/user_db.h"
#include "x/dirx/dirx.h"

namespace itemdb {

errorx::Result<bool> UserDBExists(std::string_view authId) {
  auto base = config::GetUserSystemDataPath(authId);
  if (!base) return errorx::Fail(base.error());
  const std::string dbPath = *base + ".db";
  // Through the wide calls on Windows, also past MAX_PATH (the C runtime's stat is neither).
  auto info = dirx::Stat(dbPath);
  if (info) return true;
  if (errorx::Is(info.error(), dirx::ErrNotExist)) return false;
  return errorx::Fail(info.error());  // names the path
}

errorx::Result<std::unique_ptr<idb::DB>> NewUserDB(std::string_view authId,
                                                   const std::string& systemDataPath,
                                                   clockx::Clock& clock) {
  const std::string dbPath = systemDataPath + ".db";
  auto legacy = checkIfLegacyDB(systemDataPath, clock);
  if (!legacy) {
    return errorx::Fail(
        errorx::Wrap("error checking for a legacy database " + dbPath, legacy.error()));
  }
  if (*legacy) {
    if (auto migrated = doMigration(authId, systemDataPath, clock); !migrated) {
      return errorx::Fail(
          errorx::Wrap("error migrating legacy database " + dbPath, migrated.error()));
    }
  }
  auto db = userDB::Open(dbPath, clock);
  if (!db) return errorx::Fail(db.error());
  // Marking the files is cosmetic; a file system that refuses it changes nothing.
  (void)dbtools::SetAsSystemFile(dbPath);
  (void)dbtools::SetAsSystemFile(dbPath + ".lock");
  return std::unique_ptr<idb::DB>(std::move(*db));
}

}  // namespace itemdb
