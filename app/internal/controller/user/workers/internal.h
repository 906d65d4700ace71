// Shared by the pools of the workers package.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"

namespace workers {

// True when the caught fault is an error value rather than some other thrown thing; only
// exceptions derived from std::exception carry a text that is shown as the error.
inline bool faultIsError(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Runs loop until it returns normally; after a fault escaping it, calls onFault with the fault
// and runs it again on the same task, which keeps its registration.
template <class Loop, class OnFault>
void restartingTask(const Loop& loop, const OnFault& onFault) {
  for (;;) {
    try {
      loop();
      return;
    } catch (...) {
      onFault(std::current_exception());
    }
  }
}

}  // namespace workers
