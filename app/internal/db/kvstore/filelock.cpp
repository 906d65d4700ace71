#include "app/internal/db/kvstore/filelock.h"

#include <algorithm>

namespace kvstore {
namespace {

// Another holder of the lock gives no signal when it lets go, so the lock is retried at this
// interval until the time limit.
constexpr clockx::Duration kRetryInterval = std::chrono::milliseconds(50);

}  // namespace

errorx::Result<std::intptr_t> AcquireFileLock(const std::string& path, clockx::Clock& clock,
                                              clockx::Duration timeout) {
  auto handle = OpenLockFile(path);
  if (!handle) return errorx::Fail(handle.error());
  const clockx::MonoTime deadline = clock.MonoNow() + timeout;
  for (;;) {
    auto locked = TryLockFile(*handle, path);
    if (!locked) {
      CloseLockFile(*handle);
      return errorx::Fail(locked.error());
    }
    if (*locked) return *handle;
    const clockx::MonoTime now = clock.MonoNow();
    if (now >= deadline) {
      CloseLockFile(*handle);
      return errorx::Fail(errorx::New("timeout waiting for the lock on " + path));
    }
    const clockx::Timer wait = clock.NewTimer(std::min(kRetryInterval, deadline - now));
    wait.C().Recv();
  }
}

void ReleaseFileLock(std::intptr_t handle) {
  CloseLockFile(handle);
}

}  // namespace kvstore
