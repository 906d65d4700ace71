// How SQLite is asked to open a database file. Internal to kvstore.
#pragma once

#include <string>

namespace kvstore {

struct SqliteFile {
  std::string name;           // UTF-8, as sqlite3_open_v2 takes it
  const char* vfs = nullptr;  // SQLite's file layer by name; nullptr for its default
};

// On Windows the long form of path ("\\?\C:\...") through SQLite's "win32-longpath" layer: the
// default layer holds at most 1040 bytes of a path and its plain wide calls stop at MAX_PATH, so
// a profile folder deep or named outside ASCII could not hold the database. Elsewhere the path
// as it stands and the default layer.
SqliteFile SqliteFileOf(const std::string& path);

}  // namespace kvstore
