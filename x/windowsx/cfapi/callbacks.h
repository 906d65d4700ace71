// The native entry points that the Cloud Files library calls, and the table that registers
// them. The library calls plain functions, so each connection takes one slot of a fixed set of
// entry points; an entry point finds the connection's handlers through its slot, decodes the
// native records into fresh program records (the cancel parameters are handed over in place)
// and calls the handler. Nothing a handler throws reaches the library: it is logged.
//
// ClaimSlot and ReleaseSlot may be called from any thread; a slot must be released only when
// the library calls none of its entry points any more (after the disconnection returned).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/cfapi/native.h"

namespace cfapi {

inline constexpr std::size_t kCallbackSlots = 64;

// A free slot now holding a copy of the handlers, or nothing when all are taken.
std::optional<std::size_t> ClaimSlot(const CfCallbackRegistration& handlers);
void ReleaseSlot(std::size_t slot);

// The registration table for a slot: cancel-fetch-data, fetch-data, rename, rename-completion,
// each only when its handler is set, then the terminating entry.
std::vector<native::CF_CALLBACK_REGISTRATION> CallbackTable(const CfCallbackRegistration& handlers,
                                                            std::size_t slot);

}  // namespace cfapi
