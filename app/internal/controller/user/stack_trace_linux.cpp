/*
 * Captures up to 64 return addresses with backtrace and writes one line per frame: its symbol text
 * from backtrace_symbols or, when that call fails, the address in decimal.
 */
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "app/internal/controller/user/stack_trace.h"

namespace user {

std::string currentStackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> names(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (names) {
      out += names.get()[i];
    } else {
      out += std::to_string(reinterpret_cast<std::uintptr_t>(frames[i]));
    }
    out += '\n';
  }
  return out;
}

}  // namespace user
