#include "app/internal/db/idb/idb.h"

namespace idb {

const errorx::Error ErrFsItemNotFound = errorx::Sentinel("fsItem not found");
const errorx::Error ErrFsItemAlreadyExists = errorx::Sentinel("fsItem already exists");
const errorx::Error ErrNotFound = errorx::Sentinel("not found");

}  // namespace idb
