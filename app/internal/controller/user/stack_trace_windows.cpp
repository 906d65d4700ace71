/*
 * Captures up to 64 frames and writes each one as the file name of its module plus the frame's hex
 * offset from that module's base.
 */
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "app/internal/controller/user/stack_trace.h"

namespace user {

std::string currentStackTrace() {
  void* frames[64];
  const USHORT n = CaptureStackBackTrace(0, 64, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    HMODULE module = nullptr;
    char name[MAX_PATH] = "?";
    // Because of the unchanged-refcount flag, no module handle needs releasing; when the lookup
    // fails the name stays "?" and the base is zero, so the offset is the raw address.
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCSTR>(frames[i]), &module)) {
      GetModuleFileNameA(module, name, MAX_PATH);
    }
    const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    const auto base = reinterpret_cast<std::uintptr_t>(module);
    char line[MAX_PATH + 64];
    std::snprintf(line, sizeof line, "%s+0x%llx\n", name,
                  static_cast<unsigned long long>(address - base));
    out += line;
  }
  return out;
}

}  // namespace user
