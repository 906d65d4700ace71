/*
 * Implements dirx on Linux with POSIX calls, describing items with lstat and fstatat without
 * following links. sysError maps errno to errors that wrap ErrNotExist or ErrExist and name the
 * operation and path. Dir holds an O_NOFOLLOW descriptor of its folder. Names lists through a
 * second descriptor opened relative to it, and StatChild looks up entries by name relative to the
 * first, so neither call resolves the folder's path again.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "x/dirx/dirx.h"

namespace dirx {
namespace {

errorx::Error sysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(std::strerror(err));
  // ENOTDIR means some component of the path is a file, which the header treats as missing.
  if (err == ENOENT || err == ENOTDIR) return errorx::WrapAs(ErrNotExist, errorx::New(text));
  if (err == EEXIST) return errorx::WrapAs(ErrExist, errorx::New(text));
  return errorx::New(std::move(text));
}

Info fromStat(const struct stat& st) {
  Info info;
  info.Dir = S_ISDIR(st.st_mode);
  // lstat does not follow links, so a link is neither a folder nor a regular file and is therefore
  // Special.
  info.Special = !info.Dir && !S_ISREG(st.st_mode);
  info.Size = info.Dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds are combined, then cast to system_clock's tick, which truncates if
  // that tick is coarser.
  info.ModTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

}  // namespace

struct Dir::Native {
  int fd = -1;
  ~Native() {
    // The check covers a Native whose open failed and still holds -1.
    if (fd >= 0) ::close(fd);
  }
};

errorx::Result<Info> Stat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errorx::Fail(sysError("lstat", path, errno));
  return fromStat(st);
}

errorx::Error MakeFolder(const std::string& path) {
  // Mode 0777 is reduced by the process umask.
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  return sysError("mkdir", path, errno);
}

errorx::Error RenameNoReplace(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE makes the kernel itself refuse a taken target with EEXIST, which sysError
  // maps to ErrExist, so the existence check and the move are one step.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return sysError("rename " + from + " to", to, errno);
}

errorx::Error RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return sysError("rename " + from + " to", to, errno);
}

errorx::Error Remove(const std::string& path) {
  // unlink removes files and links but not folders.
  if (::unlink(path.c_str()) == 0) return {};
  return sysError("remove", path, errno);
}

errorx::Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorx::Fail(sysError("open", path, errno));
  std::string out;
  struct stat st {};
  // The reserve is only a hint: a failed fstat or a reported size of 0 skips it, and the loop
  // still reads to the end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  // Read to the end, which may lie past the size seen at the start.
  char buf[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // errno is saved before close, which could overwrite it.
      const int err = errno;
      ::close(fd);
      return errorx::Fail(sysError("read", path, err));
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

errorx::Error WriteWholeFile(const std::string& path, std::string_view content) {
  // O_TRUNC drops the old content, and 0666 is reduced by the umask for a new file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return sysError("create", path, errno);
  while (!content.empty()) {
    // write may accept only part of the buffer, so the loop drops what was written and retries the
    // rest.
    const ssize_t put = ::write(fd, content.data(), content.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      const int err = errno;
      ::close(fd);
      return sysError("write", path, err);
    }
    content.remove_prefix(static_cast<std::size_t>(put));
  }
  // close can report a write failure that the kernel deferred, so its error is returned too.
  if (::close(fd) != 0) return sysError("close", path, errno);
  return {};
}

Dir::Dir(std::string path, std::unique_ptr<Native> native)
    : path_(std::move(path)), native_(std::move(native)) {}
Dir::Dir(Dir&&) noexcept = default;
Dir& Dir::operator=(Dir&&) noexcept = default;
Dir::~Dir() = default;

errorx::Result<Dir> Dir::Open(const std::string& path) {
  auto native = std::make_unique<Native>();
  // O_NOFOLLOW makes a path ending in a symbolic link fail with ELOOP instead of opening the
  // link's target.
  native->fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (native->fd < 0) {
    const int err = errno;
    // ENOTDIR here means the path itself is not a folder (ELOOP: a link), not a missing parent.
    if (err == ENOTDIR || err == ELOOP) {
      return errorx::Fail(errorx::New("open " + path + ": not a folder"));
    }
    return errorx::Fail(sysError("open", path, err));
  }
  return Dir(path, std::move(native));
}

errorx::Result<std::vector<std::string>> Dir::Names() {
  // A second descriptor for the stream, so StatChild keeps working on the first one.
  const int streamFd = ::openat(native_->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (streamFd < 0) return errorx::Fail(sysError("open", path_, errno));
  DIR* d = ::fdopendir(streamFd);
  if (d == nullptr) {
    const int err = errno;
    ::close(streamFd);
    return errorx::Fail(sysError("opendir", path_, err));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, so errno is cleared first to tell the
    // two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return errorx::Fail(sysError("readdir", path_, err));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // std::string's ordering compares bytes, giving the sort order the header promises.
  std::sort(names.begin(), names.end());
  return names;
}

errorx::Result<Info> Dir::StatChild(std::string_view name) const {
  const std::string n(name);
  struct stat st {};
  // The lookup is relative to the open folder and does not follow a link; the message uses "lstat"
  // so it reads like Stat's.
  if (::fstatat(native_->fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errorx::Fail(sysError("lstat", path_ + "/" + n, errno));
  }
  return fromStat(st);
}

}  // namespace dirx
