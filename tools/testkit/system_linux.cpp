// System facilities tests need, through POSIX calls.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/testkit/testkit.h"

namespace testkit {

// Linux has the repository's own placeholder layer: nothing is missing.
std::string NoCloudFilesReason() {
  return "";
}

errorx::Error SetModTime(const std::string& path, std::chrono::system_clock::time_point t) {
  // Whole seconds are taken by floor, so the remainder stays in [0, 1e9) as timespec needs: 1.5 s
  // before the epoch gives tv_sec -2 and tv_nsec 500000000.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  // The first entry, UTIME_OMIT, leaves the access time unchanged; the second sets the
  // modification time.
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                             {.tv_sec = static_cast<time_t>(secs.count()),
                              .tv_nsec = static_cast<long>((ns - secs).count())}};
  // Flag 0 follows a symbolic link and sets its target's time; a relative path is resolved from
  // the working directory.
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return errorx::New("set time of " + path + ": " + std::strerror(errno));
  }
  return {};
}

std::string NoPrivateFilesReason() {
  return "";
}

errorx::Error SetReaders(const std::string& path, Readers readers) {
  // Both modes give the owner read and write; 0644 also lets group and others read.
  if (::chmod(path.c_str(), readers == Readers::kOwnerOnly ? 0600 : 0644) != 0) {
    return errorx::New("chmod " + path + ": " + std::strerror(errno));
  }
  return {};
}

void RemoveTree(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Read-only entries left by a test would stop the removal half-way; open them up first.
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code ignored;
    // fs::permissions follows links, so links are skipped to keep targets outside the tree
    // unchanged; each directory is opened up before increment steps into it.
    if (!it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  // Errors are dropped, so removal is best effort.
  fs::remove_all(path, ec);
}

errorx::Error CreateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) {
    return errorx::New("mkdir " + path + ": " + std::strerror(errno));
  }
  return {};
}

errorx::Error WriteWholeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // close flushes, so a failed write or close shows in the stream state checked here.
  if (!out) return errorx::New("write " + path + ": " + std::strerror(errno));
  return {};
}

errorx::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errorx::Fail(errorx::New("read " + path + ": " + std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testkit
