/*
 * Creates a Win32 thread that reserves stackBytes of stack, runs fn through a trampoline, and
 * waits for it to end.
 */
#include <windows.h>

#include <string>

#include "engine/stack_thread.h"

namespace treesync {
namespace {

DWORD WINAPI trampoline(LPVOID arg) noexcept {
  (*static_cast<const std::function<void()>*>(arg))();
  return 0;
}

}  // namespace

errorx::Error RunWithStack(std::size_t stackBytes, const std::function<void()>& fn) {
  HANDLE thread = CreateThread(nullptr, stackBytes, trampoline,
                               const_cast<void*>(static_cast<const void*>(&fn)),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    return errorx::New("error starting thread: code " + std::to_string(GetLastError()));
  }
  // Waiting before returning keeps fn, passed by address, alive for the whole run of the thread.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return {};
}

}  // namespace treesync
