// Exclusive advisory lock on a companion file, taken with a time limit. Internal to kvstore.
#pragma once

#include <cstdint>
#include <string>

#include "x/clockx/clockx.h"
#include "x/errorx/errorx.h"

namespace kvstore {

// Creates (mode 0600) and locks the file at path, retrying until timeout has passed on clock.
// Returns the handle to give to ReleaseFileLock.
errorx::Result<std::intptr_t> AcquireFileLock(const std::string& path, clockx::Clock& clock,
                                              clockx::Duration timeout);
void ReleaseFileLock(std::intptr_t handle);

// Platform parts.
errorx::Result<std::intptr_t> OpenLockFile(const std::string& path);
// True when the lock was taken, false when someone else holds it.
errorx::Result<bool> TryLockFile(std::intptr_t handle, const std::string& path);
void CloseLockFile(std::intptr_t handle);
// Creates the file with mode 0600 when missing (the store must not create it more widely).
errorx::Result<void> CreatePrivateFile(const std::string& path);

}  // namespace kvstore
