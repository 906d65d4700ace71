#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include "x/windowsx/cfapi/layer_linux.h"

namespace cfapi::linux_layer {
namespace {

constexpr const char* kAttr = "user.kestrow.cf";
constexpr char kMagic[4] = {'K', 'C', 'F', '1'};
// Larger identities go to the side store: ext4 keeps all attributes of an inode in one block.
constexpr std::size_t kInlineIdentityMax = 2048;

template <class T>
void Put(std::string& out, T v) {
  char buf[sizeof(T)];
  std::memcpy(buf, &v, sizeof(T));
  out.append(buf, sizeof(T));
}

template <class T>
bool Get(const std::string& in, std::size_t& pos, T& v) {
  if (in.size() - pos < sizeof(T)) return false;
  std::memcpy(&v, in.data() + pos, sizeof(T));
  pos += sizeof(T);
  return true;
}

// The side store of large identities: one file per device and inode.
std::filesystem::path AsideDir() {
  if (const char* s = std::getenv("XDG_STATE_HOME"); s != nullptr && *s == '/') {
    return std::filesystem::path(s) / "vantoro-kestrow" / "placeholder-identities";
  }
  if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/') {
    return std::filesystem::path(h) / ".local" / "state" / "vantoro-kestrow" /
           "placeholder-identities";
  }
  return std::filesystem::temp_directory_path() / "vantoro-kestrow-placeholder-identities";
}

std::filesystem::path AsidePath(const struct stat& st) {
  return AsideDir() / (std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino));
}

errorx::Error WriteAside(const struct stat& st, const Bytes& identity) {
  std::error_code ec;
  std::filesystem::create_directories(AsideDir(), ec);
  if (ec) return ErrnoError(ec.value());
  const auto path = AsidePath(st);
  const auto tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError(errno);
  const ssize_t n = ::write(fd, identity.data(), identity.size());
  const int werr = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(identity.size())) return ErrnoError(n < 0 ? werr : EIO);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return ErrnoError(errno);
  return {};
}

errorx::Result<Bytes> ReadAside(const struct stat& st, std::uint32_t length) {
  const auto path = AsidePath(st);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorx::Fail(ErrCloudMetadataCorrupt.Err());
  Bytes out(length);
  const ssize_t n = ::read(fd, out.data(), out.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(length)) return errorx::Fail(ErrCloudMetadataCorrupt.Err());
  return out;
}

struct ExclusiveOpens {
  std::mutex mu;
  std::set<std::pair<dev_t, ino_t>> open;  // guarded by mu
};

ExclusiveOpens& Exclusive() {
  static ExclusiveOpens* e = new ExclusiveOpens();
  return *e;
}

}  // namespace

void AddRange(RangeSet& set, Range r) {
  if (r.end <= r.begin) return;
  // Data mostly arrives in order: extend the last range in place.
  if (!set.empty() && r.begin >= set.back().begin && r.begin <= set.back().end) {
    set.back().end = std::max(set.back().end, r.end);
    return;
  }
  RangeSet out;
  out.reserve(set.size() + 1);
  bool placed = false;
  for (const Range& x : set) {
    if (x.end < r.begin) {
      out.push_back(x);
    } else if (r.end < x.begin) {
      if (!placed) out.push_back(r), placed = true;
      out.push_back(x);
    } else {
      r.begin = std::min(r.begin, x.begin);
      r.end = std::max(r.end, x.end);
    }
  }
  if (!placed) out.push_back(r);
  set = std::move(out);
}

void RemoveRange(RangeSet& set, Range r) {
  if (r.end <= r.begin) return;
  RangeSet out;
  out.reserve(set.size() + 1);
  for (const Range& x : set) {
    if (x.end <= r.begin || r.end <= x.begin) {
      out.push_back(x);
      continue;
    }
    if (x.begin < r.begin) out.push_back(Range{x.begin, r.begin});
    if (r.end < x.end) out.push_back(Range{r.end, x.end});
  }
  set = std::move(out);
}

RangeSet Missing(const RangeSet& set, Range r) {
  RangeSet out;
  std::int64_t at = r.begin;
  for (const Range& x : set) {
    if (x.end <= at) continue;
    if (x.begin >= r.end) break;
    if (x.begin > at) out.push_back(Range{at, x.begin});
    at = std::max(at, x.end);
    if (at >= r.end) break;
  }
  if (at < r.end) out.push_back(Range{at, r.end});
  return out;
}

std::int64_t CoveredBytes(const RangeSet& set, std::int64_t limit) {
  std::int64_t n = 0;
  for (const Range& x : set) {
    const std::int64_t e = std::min(x.end, limit);
    if (e > x.begin) n += e - x.begin;
  }
  return n;
}

std::string EncodeState(const PlaceholderState& s, bool identityAside) {
  std::string out(kMagic, sizeof kMagic);
  Put<std::uint32_t>(out, s.pin);
  Put<std::uint32_t>(out, s.inSync);
  Put<std::uint32_t>(out,
                     (s.flags & ~kStateIdentityAside) | (identityAside ? kStateIdentityAside : 0));
  Put<std::uint32_t>(out, static_cast<std::uint32_t>(s.identity.size()));
  if (!identityAside) out.append(s.identity.begin(), s.identity.end());
  Put<std::uint32_t>(out, static_cast<std::uint32_t>(s.onDisk.size()));
  for (const Range& r : s.onDisk) {
    Put<std::int64_t>(out, r.begin);
    Put<std::int64_t>(out, r.end);
  }
  return out;
}

std::optional<PlaceholderState> DecodeState(const std::string& raw, bool* identityAside,
                                            std::uint32_t* identityLength) {
  if (raw.size() < sizeof kMagic || std::memcmp(raw.data(), kMagic, sizeof kMagic) != 0) {
    return std::nullopt;
  }
  std::size_t pos = sizeof kMagic;
  PlaceholderState s;
  std::uint32_t idLen = 0;
  if (!Get(raw, pos, s.pin) || !Get(raw, pos, s.inSync) || !Get(raw, pos, s.flags) ||
      !Get(raw, pos, idLen)) {
    return std::nullopt;
  }
  const bool aside = (s.flags & kStateIdentityAside) != 0;
  s.flags &= ~kStateIdentityAside;
  if (!aside) {
    if (raw.size() - pos < idLen) return std::nullopt;
    s.identity.assign(raw.begin() + static_cast<std::ptrdiff_t>(pos),
                      raw.begin() + static_cast<std::ptrdiff_t>(pos + idLen));
    pos += idLen;
  }
  std::uint32_t count = 0;
  if (!Get(raw, pos, count) || (raw.size() - pos) / 16 < count) return std::nullopt;
  s.onDisk.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Range r;
    Get(raw, pos, r.begin);
    Get(raw, pos, r.end);
    if (r.end < r.begin) return std::nullopt;
    s.onDisk.push_back(r);
  }
  if (identityAside != nullptr) *identityAside = aside;
  if (identityLength != nullptr) *identityLength = idLen;
  return s;
}

std::mutex& StateMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

errorx::Result<std::optional<PlaceholderState>> LoadState(int fd) {
  char small[512];
  std::string raw;
  ssize_t n = ::fgetxattr(fd, kAttr, small, sizeof small);
  if (n >= 0) {
    raw.assign(small, static_cast<std::size_t>(n));
  } else if (errno == ERANGE) {
    const ssize_t size = ::fgetxattr(fd, kAttr, nullptr, 0);
    if (size < 0) return errorx::Fail(ErrnoError(errno));
    raw.resize(static_cast<std::size_t>(size));
    n = ::fgetxattr(fd, kAttr, raw.data(), raw.size());
    if (n < 0) return errorx::Fail(ErrnoError(errno));
    raw.resize(static_cast<std::size_t>(n));
  } else if (errno == ENODATA || errno == ENOTSUP) {
    return std::optional<PlaceholderState>();
  } else {
    return errorx::Fail(ErrnoError(errno));
  }
  bool aside = false;
  std::uint32_t idLen = 0;
  auto s = DecodeState(raw, &aside, &idLen);
  if (!s) return errorx::Fail(ErrCloudMetadataCorrupt.Err());
  if (aside) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errorx::Fail(ErrnoError(errno));
    auto id = ReadAside(st, idLen);
    if (!id) return errorx::Fail(id.error());
    s->identity = std::move(*id);
  }
  return s;
}

errorx::Error StoreState(int fd, const PlaceholderState& s) {
  if (s.identity.size() > 4096) return ErrInvalidArgument.Err();
  const bool aside = s.identity.size() > kInlineIdentityMax;
  if (aside) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return ErrnoError(errno);
    if (auto err = WriteAside(st, s.identity)) return err;
  }
  const std::string raw = EncodeState(s, aside);
  if (::fsetxattr(fd, kAttr, raw.data(), raw.size(), 0) != 0) {
    if (errno == ENOTSUP) return ErrCloudInvalidRequest.Err();  // no user attributes here
    return ErrnoError(errno);
  }
  return {};
}

errorx::Error ErrnoError(int err) {
  switch (err) {
    case ENOENT:
      return ErrFileNotFound.Err();
    case ENOTDIR:
      return ErrPathNotFound.Err();
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrAccessDenied.Err();
    case EEXIST:
      return ErrAlreadyExists.Err();
    case EINVAL:
      return ErrInvalidArgument.Err();
    case ENOSPC:
    case EDQUOT:
      return HRESULT(0x80070070).Err();  // disk full
    case ENAMETOOLONG:
      return HRESULT(0x800700CE).Err();  // file name too long
    case ENOTEMPTY:
      return HRESULT(0x80070091).Err();  // folder not empty
    case EISDIR:
      return ErrAccessDenied.Err();
    default:
      return ErrFail.Err();
  }
}

errorx::Result<LinuxHandle*> OpenHandle(std::string_view path, bool write, bool exclusive,
                                        bool isProtected) {
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return errorx::Fail(ErrnoError(errno));
  const bool isDir = S_ISDIR(st.st_mode);
  const int mode = (write && !isDir) ? O_RDWR : O_RDONLY;
  const int fd = ::open(p.c_str(), mode | O_CLOEXEC);
  if (fd < 0) return errorx::Fail(ErrnoError(errno));
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return errorx::Fail(ErrnoError(e));
  }
  if (exclusive) {
    ExclusiveOpens& ex = Exclusive();
    std::lock_guard lock(ex.mu);
    if (!ex.open.emplace(st.st_dev, st.st_ino).second) {
      ::close(fd);
      return errorx::Fail(ErrSharingViolation.Err());
    }
  }
  auto* h = new LinuxHandle();
  h->fd = fd;
  std::error_code ec;
  const auto abs = std::filesystem::weakly_canonical(std::filesystem::absolute(p), ec);
  h->path = ec ? std::filesystem::absolute(p).lexically_normal().string() : abs.string();
  h->dev = st.st_dev;
  h->ino = st.st_ino;
  h->isDir = isDir;
  h->exclusive = exclusive;
  h->isProtected = isProtected;
  return h;
}

void CloseLinuxHandle(LinuxHandle* h) {
  if (h == nullptr) return;
  if (h->exclusive) {
    ExclusiveOpens& ex = Exclusive();
    std::lock_guard lock(ex.mu);
    ex.open.erase({h->dev, h->ino});
  }
  ::close(h->fd);
  delete h;
}

}  // namespace cfapi::linux_layer
