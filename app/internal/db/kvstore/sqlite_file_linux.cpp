/*
 * Outside Windows, hands SQLite the path unchanged with its default file layer.
 */
#include "app/internal/db/kvstore/sqlite_file.h"

namespace kvstore {

SqliteFile SqliteFileOf(const std::string& path) {
  return SqliteFile{.name = path};
}

}  // namespace kvstore
