#include "x/dirx/dirx.h"

namespace dirx {

const errorx::Error ErrNotExist = errorx::Sentinel("file does not exist");
const errorx::Error ErrExist = errorx::Sentinel("file already exists");

}  // namespace dirx
