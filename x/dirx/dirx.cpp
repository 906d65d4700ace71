#include "x/dirx/dirx.h"

namespace dirx {

const errorx::Error ErrNotExist = errorx::Sentinel("file does not exist");

}  // namespace dirx
