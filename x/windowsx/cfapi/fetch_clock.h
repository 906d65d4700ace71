// The clock that times out fetch requests of the Linux placeholder layer (60 s without a
// transfer). Tests put a manual clock here; the default is the real clock. Set it before any
// hydration starts and keep the clock alive while the layer may use it.
#pragma once

#include "x/clockx/clockx.h"

namespace cfapi {

void SetFetchClock(clockx::Clock& clock);

}  // namespace cfapi
