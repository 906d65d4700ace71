#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "x/windowsx/fileattr/fileattr.h"

namespace fileattr {
namespace {

constexpr const char* kXattrName = "user.vantoro.attributes";

errorx::Error sysError(const char* what, const std::string& path, int err) {
  return errorx::New(std::string(what) + " " + path + ": " + std::strerror(err));
}

}  // namespace

errorx::Result<void> Set(const std::string& path, std::uint32_t attrs) {
  // The directory bit describes the file, it is not something a caller sets.
  attrs &= ~kDirectory;
  const unsigned char bytes[4] = {static_cast<unsigned char>(attrs & 0xff),
                                  static_cast<unsigned char>((attrs >> 8) & 0xff),
                                  static_cast<unsigned char>((attrs >> 16) & 0xff),
                                  static_cast<unsigned char>((attrs >> 24) & 0xff)};
  // Writing the value a file already has would still tell every watcher that its attributes
  // changed; Windows reports nothing when they stay the same, and the folders the session dresses
  // again at every listing must not wake their watcher each time.
  unsigned char current[4] = {};
  if (getxattr(path.c_str(), kXattrName, current, sizeof current) == sizeof current &&
      std::memcmp(current, bytes, sizeof bytes) == 0) {
    return {};
  }
  if (setxattr(path.c_str(), kXattrName, bytes, sizeof bytes, 0) != 0) {
    return errorx::Fail(sysError("error setting file attributes of", path, errno));
  }
  return {};
}

errorx::Result<std::uint32_t> Get(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return errorx::Fail(sysError("error reading file attributes of", path, errno));
  }
  const std::uint32_t dirBit = S_ISDIR(st.st_mode) ? kDirectory : 0;
  unsigned char bytes[4] = {};
  const ssize_t n = getxattr(path.c_str(), kXattrName, bytes, sizeof bytes);
  if (n < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return dirBit != 0 ? dirBit : kNormal;
    return errorx::Fail(sysError("error reading file attributes of", path, errno));
  }
  if (n != sizeof bytes) {
    return errorx::Fail(errorx::New("malformed file attributes of " + path));
  }
  std::uint32_t attrs =
      static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
      (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
  attrs |= dirBit;
  if (attrs == 0) attrs = kNormal;
  return attrs;
}

}  // namespace fileattr
