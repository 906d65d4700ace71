#include "app/internal/db/idb/idb.h"

namespace idb {

const errorx::Error ErrFsItemNotFound = errorx::Sentinel("fsItem not found");
const errorx::Error ErrFsItemAlreadyExists = errorx::Sentinel("fsItem already exists");
const errorx::Error ErrNotFound = errorx::Sentinel("not found");
const errorx::Error ErrFsItemMoveIntoItself = errorx::Sentinel("fsItem cannot move into itself");
const errorx::Error ErrDatabaseNotOpen = errorx::Sentinel("database not open");

}  // namespace idb
