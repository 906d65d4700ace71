// How contextx::Go starts its threads, replaceable so that tests can act out a system that
// cannot start one more thread. Not for use outside contextx and its tests.
#pragma once

#include <functional>

namespace contextx::detail {

// Starts fn on a new detached thread; throws (std::system_error) when none can be started, in
// which case fn has not run.
using ThreadStarter = void (*)(std::function<void()> fn);

// Makes Go start threads with `starter` (nullptr: the normal way) and returns the previous one.
ThreadStarter SetThreadStarter(ThreadStarter starter);

// Starts fn with the current starter.
void StartThread(std::function<void()> fn);

}  // namespace contextx::detail
