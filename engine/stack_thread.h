// Runs a piece of work on a thread of its own with a stack of a chosen size.
//
// The engine checks nested folders by recursion, about 340 bytes of stack per level of the
// folder tree in an optimised build (several KiB in a debug or sanitizer build). A tree 4,096
// levels deep thus needs about 1.4 MiB, more than the 1 MiB that threads get by default on
// Windows; the session's main task therefore runs its checks through
// RunWithStack(kCheckStackBytes, ...). The stack is reserved address space: pages are only
// used as the recursion reaches them.
#pragma once

#include <cstddef>
#include <functional>

#include "x/errorx/errorx.h"

namespace treesync {

// Enough for the deepest tree a local path can hold (32,767 UTF-16 units, so at most about
// 16,000 levels), even in a debug build.
inline constexpr std::size_t kCheckStackBytes = std::size_t{64} << 20;

// Runs fn on a new thread whose stack holds at least stackBytes and returns when fn has
// returned. Fails only when the thread cannot be created. fn must not throw: an escaping
// exception stops the program, as on any thread.
errorx::Error RunWithStack(std::size_t stackBytes, const std::function<void()>& fn);

}  // namespace treesync
