/*
 * Opens the log file through a raw descriptor so the creation mode can be given, then wraps it in
 * a stdio stream.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/internal/log/logfile.h"

namespace applog {

errorx::Result<std::FILE*> OpenAppend(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return errorx::Fail(errorx::New("open " + file.string() + ": " + std::strerror(errno)));
  }
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return errorx::Fail(errorx::New("open " + file.string() + ": " + std::strerror(err)));
  }
  return f;
}

}  // namespace applog
