// Runs a piece of work on a thread of its own with a stack of a chosen size.
//
// The engine checks nested folders by recursion, one level of the folder tree per few small
// frames, so the thread that runs a check of a deep tree needs a stack to match. Threads made
// by the standard library get the platform's default (1 MiB on Windows, commonly 8 MiB on
// Linux); the session's main task runs its checks through RunWithStack(kCheckStackBytes, ...).
// The stack is reserved address space: pages are only used as the recursion reaches them.
#pragma once

#include <cstddef>
#include <functional>

#include "x/errorx/errorx.h"

namespace treesync {

// Enough for folder trees far deeper than a local path can reach (32,767 UTF-16 units).
inline constexpr std::size_t kCheckStackBytes = std::size_t{256} << 20;

// Runs fn on a new thread whose stack holds at least stackBytes and returns when fn has
// returned. Fails only when the thread cannot be created. fn must not throw: an escaping
// exception stops the program, as on any thread.
errorx::Error RunWithStack(std::size_t stackBytes, const std::function<void()>& fn);

}  // namespace treesync
