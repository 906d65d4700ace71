/*
 * Implements IniFile on Linux, keeping a plain file descriptor in h_. Open creates the file
 * exclusively and falls back to opening an existing one. It then takes a non-blocking exclusive
 * flock that lasts as long as the descriptor, so Close, which the destructor also calls, releases
 * it. Only files created by this call get the hidden and system attributes. Errors read "op path:
 * strerror text"; writeIni calls SeekStart, Truncate, Write and Close in that order.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/internal/controller/user/shell/inifile.h"
#include "x/windowsx/fileattr/fileattr.h"

namespace shell::detail {
namespace {

errorx::Error sysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(std::strerror(err));
  return errorx::New(std::move(text));
}

}  // namespace

errorx::Result<IniFile> IniFile::Open(const std::string& path) {
  // O_EXCL tells a new file from an existing one, so attributes are set only on creation; if the
  // file disappears between the two opens, the second open fails and its errno is reported.
  bool created = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) return errorx::Fail(sysError("open", path, errno));
  // Wrapping fd before locking lets every early return below close the descriptor through the
  // destructor.
  IniFile f(fd);
  // Sharing with nobody: a second writer that takes the same lock fails instead of mixing
  // its text into ours.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    // A held lock is reported as EBUSY rather than EWOULDBLOCK.
    return errorx::Fail(sysError("lock", path, err == EWOULDBLOCK ? EBUSY : err));
  }
  if (created) {
    if (auto r = fileattr::Set(path, fileattr::kHidden | fileattr::kSystem); !r) {
      return errorx::Fail(r.error());
    }
  }
  return f;
}

errorx::Error IniFile::SeekStart() {
  if (::lseek(static_cast<int>(h_), 0, SEEK_SET) < 0) return sysError("seek", "desktop.ini", errno);
  return {};
}

errorx::Error IniFile::Truncate() {
  // The cut happens at the current offset, which after SeekStart is 0, leaving an empty file.
  const off_t at = ::lseek(static_cast<int>(h_), 0, SEEK_CUR);
  if (at < 0 || ::ftruncate(static_cast<int>(h_), at) != 0) {
    return sysError("truncate", "desktop.ini", errno);
  }
  return {};
}

errorx::Error IniFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(h_), bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted writes are retried; a partial write loops on the remaining bytes.
      if (errno == EINTR) continue;
      return sysError("write", "desktop.ini", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void IniFile::Close() {
  if (h_ != kNone) ::close(static_cast<int>(h_));
  h_ = kNone;
}

}  // namespace shell::detail
