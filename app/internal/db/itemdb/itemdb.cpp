#include "app/internal/db/itemdb/itemdb.h"

#include <filesystem>
#include <system_error>

#include "app/internal/config/config.h"
#include "app/internal/db/dbtools/dbtools.h"
#include "app/internal/db/itemdb/migration.h"
#include "app/internal/db/itemdb/user_db.h"

namespace itemdb {

errorx::Result<bool> UserDBExists(std::string_view authId) {
  auto base = config::GetUserSystemDataPath(authId);
  if (!base) return errorx::Fail(base.error());
  const std::string dbPath = *base + ".db";
  std::error_code ec;
  const auto status = std::filesystem::status(std::filesystem::u8path(dbPath), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return errorx::Fail(errorx::New("error inspecting " + dbPath + ": " + ec.message()));
  }
  return std::filesystem::exists(status);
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
