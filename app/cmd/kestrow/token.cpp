#include "app/cmd/kestrow/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/cmd/kestrow/args.h"

namespace kestrow {

namespace {

constexpr std::size_t kMaxToken = 64 * 1024;

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

errorx::Result<std::string> ReadToken(const std::string& tokenFile, const char* environment) {
  if (tokenFile.empty()) {
    std::string token = Trim(environment ? environment : "");
    if (token.empty()) {
      return errorx::Fail(errorx::New(std::string("no access token: give --token-file FILE or "
                                                  "set the environment variable ") +
                                      kTokenEnv));
    }
    return token;
  }
  int fd = ::open(tokenFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errorx::Fail(
        errorx::New("cannot read the token file " + tokenFile + ": " + std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errorx::Fail(errorx::New("the token file " + tokenFile + " is not a regular file"));
  }
  // A token that anyone on the machine can read is a token anyone can use.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    ::close(fd);
    return errorx::Fail(errorx::New("the token file " + tokenFile +
                                    " may be read by other users; make it private with "
                                    "chmod 600"));
  }
  std::string raw;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return errorx::Fail(
          errorx::New("cannot read the token file " + tokenFile + ": " + std::strerror(err)));
    }
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    if (raw.size() > kMaxToken) {
      ::close(fd);
      return errorx::Fail(errorx::New("the token file " + tokenFile + " is too large"));
    }
  }
  ::close(fd);
  std::string token = Trim(raw);
  if (token.empty()) return errorx::Fail(errorx::New("the token file " + tokenFile + " is empty"));
  if (token.find_first_of("\r\n") != std::string::npos) {
    return errorx::Fail(errorx::New("the token file " + tokenFile + " holds more than one line"));
  }
  return token;
}

}  // namespace kestrow
