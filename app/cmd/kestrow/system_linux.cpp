/*
 * Linux side of the system calls. Paths and arguments are already UTF-8 bytes and pass through
 * unchanged, and process liveness is probed with signal 0. The file calls use plain POSIX open
 * flags and owner-only modes.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/cmd/kestrow/system.h"
#include "x/fdx/fdx.h"

namespace kestrow {

std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(utf8);
}

std::string Utf8(const std::filesystem::path& path) {
  return path.string();
}

// Skips argv[0], the program's name; argc must be at least 1 for the range to be valid.
std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool SetUpTerminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

std::int64_t CurrentProcessId() {
  return ::getpid();
}

bool ProcessAlive(std::int64_t pid) {
  // Ids above INT32_MAX are refused before the cast to pid_t, so a value like 1<<40 cannot wrap
  // onto a real pid; EPERM means the process exists but belongs to another user.
  if (pid <= 0 || pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::tm UtcTime(std::time_t t) {
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  return utc;
}

errorx::Result<std::FILE*> OpenAppend(const std::string& file) {
  fdx::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return errorx::Fail(errorx::New(std::strerror(errno)));
  std::FILE* f = ::fdopen(fd.Get(), "a");
  if (f == nullptr) return errorx::Fail(errorx::New(std::strerror(errno)));
  (void)fd.Release();  // the stream owns it now
  return f;
}

errorx::Error CreateExclusive(const std::string& file) {
  fdx::Fd fd(::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd) return errorx::New(std::strerror(errno));
  return {};
}

bool Readable(const std::string& file) {
  return ::access(file.c_str(), R_OK) == 0;
}

errorx::Error ReadThrough(const std::string& file) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link; a read interrupted
  // by a signal is retried, and end of file ends the loop with no error.
  fdx::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return errorx::New(std::strerror(errno));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errorx::New(std::strerror(errno));
    if (n == 0) return {};
  }
}

// Owner gets read, write and search; group gets read and search; others get nothing.
void RestrictFolder(const std::string& folder) {
  ::chmod(folder.c_str(), 0750);
}

}  // namespace kestrow
