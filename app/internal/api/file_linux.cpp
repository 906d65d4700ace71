/*
 * Reads files on Linux through one raw descriptor. OpenFile retries open while it is interrupted
 * by a signal, then moves the descriptor, wrapped in fdx::Fd, into an osFile together with the
 * path. Reads and seeks go straight to read and lseek. Stat uses fstat, so the size and time
 * always describe the opened file. The path is kept only for error messages and for the name, and
 * each failure is reported through sysError using the errno at that moment.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "app/internal/api/api.h"
#include "x/fdx/fdx.h"

namespace api {
namespace {

// Builds a message of the form "what path: text", where the text comes from strerror for code,
// such as "error opening a.txt: " followed by the system's wording.
errorx::Error sysError(const char* what, const std::string& path, int code) {
  return errorx::New(std::string(what) + " " + path + ": " + std::strerror(code));
}

// Keeps what follows the last '/': "dir/a.txt" gives "a.txt", a path with no slash is returned
// whole, and a trailing slash gives an empty name.
std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file opened once; reads, seeks and the size and time all go through the one descriptor, so
// they describe the same file even if the path is renamed or replaced meanwhile.
class osFile : public File {
 public:
  osFile(fdx::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  errorx::Result<std::size_t> Read(std::span<std::byte> out) override {
    for (;;) {
      ssize_t n = ::read(fd_.Get(), out.data(), out.size());
      // A return of zero is passed on as end of file. A count below out.size() is also returned as
      // it is, so callers read again.
      if (n >= 0) return static_cast<std::size_t>(n);
      // An interrupted read is tried again. Any other errno ends the read with an error.
      if (errno != EINTR) return errorx::Fail(sysError("error reading", path_, errno));
    }
  }

  errorx::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    off_t pos = ::lseek(fd_.Get(), static_cast<off_t>(offset), whence);
    if (pos < 0) return errorx::Fail(sysError("error seeking", path_, errno));
    return static_cast<std::int64_t>(pos);
  }

  errorx::Result<Info> Stat() override {
    struct stat st {};
    if (::fstat(fd_.Get(), &st) != 0) {
      return errorx::Fail(sysError("error reading size and time of", path_, errno));
    }
    Info info;
    info.name = baseName(path_);
    info.size = static_cast<std::uint64_t>(st.st_size);
    // Whole seconds and nanoseconds are kept apart, just as st_mtim holds them.
    info.modifiedAt = Instant{std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec)),
                              static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
    return info;
  }

 private:
  fdx::Fd fd_;
  std::string path_;
};

}  // namespace

errorx::Result<std::unique_ptr<File>> OpenFile(const std::string& path) {
  int fd = -1;
  do {
    // O_CLOEXEC keeps the descriptor from passing to programs started by exec.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errorx::Fail(sysError("error opening", path, errno));
  return std::unique_ptr<File>(std::make_unique<osFile>(fdx::Fd(fd), path));
}

}  // namespace api
