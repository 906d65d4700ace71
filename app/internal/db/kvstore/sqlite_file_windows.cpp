#include "app/internal/db/kvstore/sqlite_file.h"
#include "x/utf16x/utf16x.h"

namespace kvstore {

SqliteFile SqliteFileOf(const std::string& path) {
  // SQLite appends "-wal" and "-journal" to this name, which keeps the long form for them too.
  return SqliteFile{.name = utf16x::Narrow(utf16x::WidenPath(path)), .vfs = "win32-longpath"};
}

}  // namespace kvstore
