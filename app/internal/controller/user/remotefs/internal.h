// Aids for the package's own tests; not part of the package's interface.
#pragma once

#include <cstddef>

#include "app/internal/controller/user/remotefs/remotefs.h"

namespace remotefs {

// Blocks until at least n callers of GetChildren or GetChild are held back by the refresh.
void waitForWaitingReaders(Handle& h, std::size_t n);

}  // namespace remotefs
