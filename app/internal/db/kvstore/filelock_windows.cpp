/*
 * Windows side of the lock-file calls. CreateFileW opens or creates the file, and LockFileEx tries
 * an exclusive one-byte range lock without waiting. Closing the handle drops that lock. Handles
 * pass through the shared interface as intptr_t and are cast back to HANDLE on each call.
 */
#include <windows.h>

#include "app/internal/db/kvstore/filelock.h"
#include "x/utf16x/utf16x.h"

namespace kvstore {
namespace {

errorx::Error winError(const std::string& what, DWORD code) {
  return errorx::New(what + ": Windows error " + std::to_string(code));
}

}  // namespace

errorx::Result<std::intptr_t> OpenLockFile(const std::string& path) {
  HANDLE h = CreateFileW(utf16x::WidenPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return errorx::Fail(winError("error opening " + path, GetLastError()));
  return reinterpret_cast<std::intptr_t>(h);
}

errorx::Result<bool> TryLockFile(std::intptr_t handle, const std::string& path) {
  // LockFileEx reads the lock's start offset from the OVERLAPPED, so a zeroed one together with
  // the length 1 below locks byte 0 only.
  OVERLAPPED ov{};
  if (LockFileEx(reinterpret_cast<HANDLE>(handle),
                 LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    return true;
  }
  const DWORD code = GetLastError();
  // Both codes are treated as the range being held elsewhere, so AcquireFileLock keeps retrying
  // until its deadline; any other code ends the wait with an error.
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  return errorx::Fail(winError("error locking " + path, code));
}

void CloseLockFile(std::intptr_t handle) {
  CloseHandle(reinterpret_cast<HANDLE>(handle));
}

// There are no mode bits to set, so this succeeds without touching the file.
errorx::Result<void> CreatePrivateFile(const std::string&) {
  // The profile folder's access rules already keep the file to its user.
  return {};
}

}  // namespace kvstore
