#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "svc/internal/checker/installer.h"
#include "x/fdx/fdx.h"

extern char** environ;

namespace checker::installer {
namespace {

constexpr const char* kFolderName = "vantoro-updater";

errorx::Error Sys(std::string_view what, int err) {
  return errorx::New(std::string(what) + ": " + std::strerror(err));
}

}  // namespace

struct File::Handle {
  fdx::Fd fd;
  bool sealed = false;
};

std::filesystem::path TempFolder() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

errorx::Result<std::filesystem::path> PrivateFolder(const std::filesystem::path& base) {
  const auto dir = base / kFolderName;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return errorx::Fail(Sys("mkdir " + dir.string(), errno));
  }
  // Checked through a descriptor opened without following a link, so the checked folder is the
  // one in place.
  fdx::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errorx::Fail(Sys("open " + dir.string(), errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return errorx::Fail(Sys("stat " + dir.string(), errno));
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return errorx::Fail(
        errorx::New("download folder " + dir.string() + " can be written by other accounts"));
  }
  return dir;
}

File::File(std::filesystem::path path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

errorx::Result<File> File::Create(const std::filesystem::path& path) {
  auto h = std::make_unique<Handle>();
  h->fd.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!h->fd) return errorx::Fail(Sys("open " + path.string(), errno));
  struct stat st {};
  if (::fstat(h->fd.Get(), &st) != 0) return errorx::Fail(Sys("stat " + path.string(), errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return errorx::Fail(errorx::New(path.string() + " is not a regular file of this account"));
  }
  // An existing file keeps its mode through O_TRUNC: make it private and runnable.
  if (::fchmod(h->fd.Get(), 0700) != 0) return errorx::Fail(Sys("chmod " + path.string(), errno));
  return File(path, std::move(h));
}

errorx::Result<void> File::Write(std::span<const std::byte> data) {
  if (handle_->sealed) return errorx::Fail(errorx::New("file is sealed"));
  while (!data.empty()) {
    ssize_t n = ::write(handle_->fd.Get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errorx::Fail(Sys("write " + path_.string(), errno));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

errorx::Result<void> File::Seal() {
  if (handle_->sealed) return {};
  // A second, read-only descriptor of the same open file; then the writable one goes, so the
  // file can be run (a file open for writing cannot) and cannot change through us any more.
  const std::string self = "/proc/self/fd/" + std::to_string(handle_->fd.Get());
  fdx::Fd ro(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!ro) return errorx::Fail(Sys("reopen " + path_.string(), errno));
  struct stat a {
  }, b{};
  if (::fstat(ro.Get(), &a) != 0 || ::fstat(handle_->fd.Get(), &b) != 0 || a.st_dev != b.st_dev ||
      a.st_ino != b.st_ino) {
    return errorx::Fail(errorx::New("reopened " + path_.string() + " is another file"));
  }
  if (::fchmod(handle_->fd.Get(), 0500) != 0) {
    return errorx::Fail(Sys("chmod " + path_.string(), errno));
  }
  handle_->fd = std::move(ro);
  handle_->sealed = true;
  return {};
}

errorx::Result<std::string> File::ReadAll() {
  if (!handle_->sealed) return errorx::Fail(errorx::New("file is not sealed"));
  std::string out;
  char buf[64 * 1024];
  for (off_t off = 0;;) {
    ssize_t n = ::pread(handle_->fd.Get(), buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errorx::Fail(Sys("read " + path_.string(), errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  return out;
}

errorx::Result<void> File::Start(std::string_view arg) {
  if (!handle_->sealed) return errorx::Fail(errorx::New("file is not sealed"));
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  const std::string argv0 = path_.string();
  const std::string argv1(arg);
  char* argv[] = {const_cast<char*>(argv0.c_str()), const_cast<char*>(argv1.c_str()), nullptr};
  const int fd = handle_->fd.Get();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errorx::Fail(Sys("pipe", errno));
  fdx::Fd reportRead(report[0]);
  fdx::Fd reportWrite(report[1]);

  // Two forks: the middle child exits at once and is reaped here, so the installer is adopted
  // by init and never waited for.
  pid_t child = ::fork();
  if (child < 0) return errorx::Fail(Sys("fork", errno));
  if (child == 0) {
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::setsid();
    // A script's interpreter opens the program through this descriptor, so it must survive exec.
    ::fcntl(fd, F_SETFD, 0);
    ::fexecve(fd, argv, environ);
    int err = errno;
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  reportWrite.Reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return errorx::Fail(errorx::New("fork failed"));
  }
  // The pipe ends when exec succeeds (close-on-exec) or carries exec's error.
  int err = 0;
  ssize_t n;
  while ((n = ::read(reportRead.Get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) return errorx::Fail(Sys("exec " + argv0, err));
  return {};
}

}  // namespace checker::installer
