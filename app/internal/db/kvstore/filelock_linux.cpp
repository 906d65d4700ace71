#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/internal/db/kvstore/filelock.h"

namespace kvstore {

errorx::Result<std::intptr_t> OpenLockFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errorx::Fail(errorx::New("error opening " + path + ": " + std::strerror(errno)));
  }
  return static_cast<std::intptr_t>(fd);
}

errorx::Result<bool> TryLockFile(std::intptr_t handle, const std::string& path) {
  // flock locks belong to the open file description, so a second open in this same process
  // conflicts as well as one from another process.
  for (;;) {
    if (::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return errorx::Fail(errorx::New("error locking " + path + ": " + std::strerror(errno)));
  }
}

void CloseLockFile(std::intptr_t handle) {
  ::close(static_cast<int>(handle));
}

errorx::Result<void> CreatePrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errorx::Fail(errorx::New("error creating " + path + ": " + std::strerror(errno)));
  }
  ::close(fd);
  return {};
}

}  // namespace kvstore
