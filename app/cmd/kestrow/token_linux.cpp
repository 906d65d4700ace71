/*
 * Linux reader of the token file. It opens the file and, through the open descriptor, checks that
 * it is a regular file with no group or other permission bits, then reads it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/cmd/kestrow/token.h"
#include "x/fdx/fdx.h"

namespace kestrow::internal {

errorx::Result<std::string> ReadPrivateFile(const std::string& file, std::size_t maxBytes) {
  fdx::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return errorx::Fail(
        errorx::New("cannot read the token file " + file + ": " + std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return errorx::Fail(errorx::New("the token file " + file + " is not a regular file"));
  }
  // A token that anyone on the machine can read is a token anyone can use.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    return errorx::Fail(errorx::New("the token file " + file +
                                    " may be read by other users; make it private with "
                                    "chmod 600"));
  }
  std::string raw;
  char buf[4096];
  // The loop stops once more than maxBytes are held, so with 65536 it returns at most 65536 + 4096
  // bytes, and the caller can tell a file that was too long.
  while (raw.size() <= maxBytes) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return errorx::Fail(
          errorx::New("cannot read the token file " + file + ": " + std::strerror(errno)));
    }
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  return raw;
}

}  // namespace kestrow::internal
