#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <utility>

#include "x/logx/logx.h"
#include "x/windowsx/cfapi/layer_linux.h"

namespace cfapi::linux_layer {
namespace {

constexpr const char* kAttr = kStateAttribute;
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

// The record is written in a compact form, small enough for an ordinary path to stay inside
// the inode's own attribute space (on ext4 with 256-byte inodes about 60 bytes of value for
// this attribute name); a larger one costs an extra block per placeholder. Records of the first
// form ("KCF1" and fixed-size fields) are still read.
//
// Compact form: the tag byte, then unsigned LEB128 numbers: pin, in-sync state, flags, identity
// length, the identity bytes (unless kept aside), the number of ranges, and per range the gap
// since the end of the previous one (since 0 for the first) and its length, where length 0
// stands for a range open to the end (every byte from its start on). While the layer writes
// fetched data that it has not recorded yet, the writer's number and those ranges follow, in
// the same form (never open to the end); a record without them ends after the first list.
namespace {

constexpr char kCompactTag = '\x02';
constexpr std::int64_t kOpenEnd = INT64_MAX;

void PutVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads one number below 2^63; false on a truncated or oversized one.
bool GetVarint(const char* raw, std::size_t size, std::size_t& pos, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 63; shift += 7) {
    if (pos >= size) return false;
    const auto b = static_cast<unsigned char>(raw[pos++]);
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v <= static_cast<std::uint64_t>(INT64_MAX);
  }
  return false;
}

// The fields of a compact record up to its ranges; pos is left at the range count.
struct CompactHead {
  std::uint64_t pin = 0, inSync = 0, flags = 0, idLen = 0;
  std::size_t idPos = 0;
};

bool GetCompactHead(const char* raw, std::size_t size, std::size_t& pos, CompactHead& h) {
  pos = 1;
  if (!GetVarint(raw, size, pos, h.pin) || !GetVarint(raw, size, pos, h.inSync) ||
      !GetVarint(raw, size, pos, h.flags) || !GetVarint(raw, size, pos, h.idLen)) {
    return false;
  }
  if (h.pin > UINT32_MAX || h.inSync > UINT32_MAX || h.flags > UINT32_MAX || h.idLen > UINT32_MAX) {
    return false;
  }
  h.idPos = pos;
  if ((h.flags & kStateIdentityAside) == 0) {
    if (size - pos < h.idLen) return false;
    pos += static_cast<std::size_t>(h.idLen);
  }
  return true;
}

// Steps through one range list of a compact record from pos (at its count), leaving pos after
// it: calls each(range) for every range; false on a malformed list.
template <class Each>
bool ForEachCompactRange(const char* raw, std::size_t size, std::size_t& pos, Each each) {
  std::uint64_t count = 0;
  if (!GetVarint(raw, size, pos, count)) return false;
  std::int64_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t gap = 0, length = 0;
    if (!GetVarint(raw, size, pos, gap) || !GetVarint(raw, size, pos, length)) return false;
    if (gap > static_cast<std::uint64_t>(kOpenEnd - at)) return false;
    Range r;
    r.begin = at + static_cast<std::int64_t>(gap);
    if (length == 0) {
      r.end = kOpenEnd;
    } else {
      if (length > static_cast<std::uint64_t>(kOpenEnd - r.begin)) return false;
      r.end = r.begin + static_cast<std::int64_t>(length);
    }
    if (r.begin >= r.end) return false;
    // An open range can only be the last one.
    if (r.end == kOpenEnd && i + 1 < count) return false;
    each(r);
    at = r.end;
  }
  return true;
}

// The part after the list of data on disk: nothing, or the writer's number (not 0), the tag of
// the file's modification time when the list was made, and the list of ranges it is writing (at
// least one, none open to the end), up to the last byte.
bool GetCompactWriting(const char* raw, std::size_t size, std::size_t pos, std::uint32_t& writer,
                       std::uint32_t& time, RangeSet& writing) {
  writer = 0;
  time = 0;
  writing.clear();
  if (pos == size) return true;
  std::uint64_t w = 0, t = 0;
  if (!GetVarint(raw, size, pos, w) || w == 0 || w > UINT32_MAX) return false;
  if (!GetVarint(raw, size, pos, t) || t > UINT32_MAX) return false;
  writer = static_cast<std::uint32_t>(w);
  time = static_cast<std::uint32_t>(t);
  bool open = false;
  if (!ForEachCompactRange(raw, size, pos, [&](Range r) {
        open = open || r.end == kOpenEnd;
        writing.push_back(r);
      })) {
    return false;
  }
  return !writing.empty() && !open && pos == size;
}

void PutCompactRanges(std::string& out, const RangeSet& set) {
  PutVarint(out, set.size());
  std::int64_t at = 0;
  for (const Range& r : set) {
    PutVarint(out, static_cast<std::uint64_t>(r.begin - at));
    PutVarint(out, r.end == kOpenEnd ? 0 : static_cast<std::uint64_t>(r.end - r.begin));
    at = r.end;
  }
}

// The first form of the record, still read from placeholders made before the compact one.
std::optional<PlaceholderState> DecodeFirstForm(const std::string& raw, bool* identityAside,
                                                std::uint32_t* identityLength) {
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

Coverage FirstFormCovers(const char* raw, std::size_t size, Range want) {
  std::size_t pos = sizeof kMagic;
  auto get = [&](auto& v) {
    if (size - pos < sizeof v) return false;
    std::memcpy(&v, raw + pos, sizeof v);
    pos += sizeof v;
    return true;
  };
  std::uint32_t pin = 0, inSync = 0, flags = 0, idLen = 0, count = 0;
  if (!get(pin) || !get(inSync) || !get(flags) || !get(idLen)) return Coverage::kUnknown;
  if ((flags & kStateIdentityAside) == 0) {
    if (size - pos < idLen) return Coverage::kUnknown;
    pos += idLen;
  }
  if (!get(count) || (size - pos) / 16 < count) return Coverage::kUnknown;
  if (want.end <= want.begin) return Coverage::kOnDisk;
  // The ranges are merged: a covered span lies inside one of them.
  for (std::uint32_t i = 0; i < count; ++i) {
    Range r;
    get(r.begin);
    get(r.end);
    if (r.begin <= want.begin && want.end <= r.end) return Coverage::kOnDisk;
  }
  return Coverage::kMissing;
}

}  // namespace

std::string EncodeState(const PlaceholderState& s, bool identityAside) {
  std::string out(1, kCompactTag);
  PutVarint(out, s.pin);
  PutVarint(out, s.inSync);
  PutVarint(out, (s.flags & ~kStateIdentityAside) | (identityAside ? kStateIdentityAside : 0));
  PutVarint(out, s.identity.size());
  if (!identityAside) out.append(s.identity.begin(), s.identity.end());
  PutCompactRanges(out, s.onDisk);
  if (s.writer != 0 && !s.writing.empty()) {
    PutVarint(out, s.writer);
    PutVarint(out, s.writingTime);
    PutCompactRanges(out, s.writing);
  }
  return out;
}

std::optional<PlaceholderState> DecodeState(const std::string& raw, bool* identityAside,
                                            std::uint32_t* identityLength) {
  if (raw.size() >= sizeof kMagic && std::memcmp(raw.data(), kMagic, sizeof kMagic) == 0) {
    return DecodeFirstForm(raw, identityAside, identityLength);
  }
  if (raw.empty() || raw[0] != kCompactTag) return std::nullopt;
  std::size_t pos = 0;
  CompactHead h;
  if (!GetCompactHead(raw.data(), raw.size(), pos, h)) return std::nullopt;
  PlaceholderState s;
  s.pin = static_cast<CfPinState>(h.pin);
  s.inSync = static_cast<CfInSyncState>(h.inSync);
  s.flags = static_cast<std::uint32_t>(h.flags) & ~kStateIdentityAside;
  const bool aside = (h.flags & kStateIdentityAside) != 0;
  if (!aside) {
    s.identity.assign(raw.begin() + static_cast<std::ptrdiff_t>(h.idPos),
                      raw.begin() + static_cast<std::ptrdiff_t>(h.idPos + h.idLen));
  }
  if (!ForEachCompactRange(raw.data(), raw.size(), pos, [&s](Range r) { s.onDisk.push_back(r); }) ||
      !GetCompactWriting(raw.data(), raw.size(), pos, s.writer, s.writingTime, s.writing)) {
    return std::nullopt;
  }
  if (identityAside != nullptr) *identityAside = aside;
  if (identityLength != nullptr) *identityLength = static_cast<std::uint32_t>(h.idLen);
  return s;
}

Coverage RawStateCovers(const char* raw, std::size_t size, Range want) {
  if (raw == nullptr || size == 0) return Coverage::kNotPlaceholder;
  if (size >= sizeof kMagic && std::memcmp(raw, kMagic, sizeof kMagic) == 0) {
    return FirstFormCovers(raw, size, want);
  }
  if (raw[0] != kCompactTag) return Coverage::kUnknown;
  std::size_t pos = 0;
  CompactHead h;
  if (!GetCompactHead(raw, size, pos, h)) return Coverage::kUnknown;
  bool covered = false;
  // The ranges are merged: a covered span lies inside one of them.
  if (!ForEachCompactRange(raw, size, pos, [&](Range r) {
        if (r.begin <= want.begin && want.end <= r.end) covered = true;
      })) {
    return Coverage::kUnknown;
  }
  // Data being written is not there until it is recorded.
  std::uint32_t writer = 0, time = 0;
  RangeSet writing;
  if (!GetCompactWriting(raw, size, pos, writer, time, writing)) return Coverage::kUnknown;
  if (want.end <= want.begin || covered) return Coverage::kOnDisk;
  return Coverage::kMissing;
}

std::mutex& StateMutexOf(dev_t dev, ino_t ino) {
  // A fixed set of locks shared out by inode: files far apart never wait on each other's
  // attribute reads and writes, and no lock is ever made or freed.
  constexpr std::size_t kLocks = 64;
  static std::mutex* locks = new std::mutex[kLocks];
  const std::uint64_t h =
      (static_cast<std::uint64_t>(ino) ^ (static_cast<std::uint64_t>(dev) << 32)) *
      0x9E3779B97F4A7C15ull;
  return locks[h >> 58];
}

std::mutex& StateMutexOf(const struct stat& st) {
  return StateMutexOf(st.st_dev, st.st_ino);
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

std::uint32_t ThisWriter() {
  static const std::uint32_t writer = [] {
    std::uint32_t w = 0;
    while (w == 0) {
      if (::getrandom(&w, sizeof w, 0) != static_cast<ssize_t>(sizeof w)) {
        w = static_cast<std::uint32_t>(::getpid()) ^ static_cast<std::uint32_t>(::time(nullptr));
      }
    }
    return w;
  }();
  return writer;
}

errorx::Error PunchHoles(int fd, const RangeSet& ranges, bool reopen) {
  if (ranges.empty()) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoError(errno);
  fdx::Fd own;
  int wfd = fd;
  if (reopen) {
    auto w = Reopen(fd, O_WRONLY);
    if (!w) return w.error();
    own = std::move(*w);
    wfd = own.Get();
  }
  // A range that reaches the end of the file is punched to the end of its last block: some file
  // systems keep a partly punched block allocated (zeroed), and a block of data where data is
  // missing would read as data that a program wrote while nothing watched.
  const std::int64_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
  const std::int64_t lastBlockEnd = (st.st_size + block - 1) / block * block;
  for (Range r : ranges) {
    if (r.end >= st.st_size) r.end = std::max(r.end, lastBlockEnd);
    if (r.begin >= r.end || r.begin >= lastBlockEnd) continue;
    r.end = std::min(r.end, lastBlockEnd);
    if (::fallocate(wfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, r.begin, r.end - r.begin) !=
        0) {
      return ErrnoError(errno);
    }
  }
  return RestoreModificationTime(wfd, st.st_mtim);
}

std::uint32_t TimeTag(const timespec& t) {
  const std::uint64_t ns = static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ull +
                           static_cast<std::uint64_t>(t.tv_nsec);
  return static_cast<std::uint32_t>(ns ^ (ns >> 32));
}

bool DiscardCutOffWrites(int fd, bool reopen, PlaceholderState& s, const std::string& path) {
  if (s.writing.empty() || s.writer == ThisWriter()) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (TimeTag(st.st_mtim) != s.writingTime) {
    // The layer keeps the file's time while it writes: a program wrote to the file since, maybe
    // into these ranges. Nothing is freed; what lies there is judged as any data found where
    // the record says data is missing (a program's whole blocks are kept as the file's own).
    s.writer = 0;
    s.writingTime = 0;
    s.writing.clear();
    logx::Info("Data of a cut-off transfer kept: the file was changed since",
               logx::String("os_path", path));
    return true;
  }
  RangeSet gone;
  for (const Range& w : s.writing) {
    for (const Range& m : Missing(s.onDisk, w)) AddRange(gone, m);
  }
  if (auto err = PunchHoles(fd, gone, reopen)) {
    logx::Warn("Error discarding the data of a cut-off transfer", logx::String("os_path", path),
               logx::Err(err));
    return false;
  }
  s.writer = 0;
  s.writingTime = 0;
  s.writing.clear();
  logx::Info("Data of a cut-off transfer discarded", logx::String("os_path", path));
  return true;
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
    case ELOOP:  // a symbolic link where none may be followed
    case EXDEV:  // a path that leads out of the root
      return ErrAccessDenied.Err();
    default:
      return ErrFail.Err();
  }
}

errorx::Result<fdx::Fd> OpenItem(std::string_view path, int flags, std::string* abs) {
  std::string full = std::filesystem::absolute(std::string(path)).lexically_normal().string();
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  std::string rel;
  const fdx::Fd root = RootFdFor(full, &rel);
  fdx::Fd item;
  if (root && rel.empty()) {
    item.Reset(::fcntl(root.Get(), F_DUPFD_CLOEXEC, 0));
  } else if (root) {
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    item.Reset(static_cast<int>(::syscall(SYS_openat2, root.Get(), rel.c_str(), &how, sizeof how)));
  } else {
    item.Reset(::open(full.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!item) return errorx::Fail(ErrnoError(errno));
  struct stat st {};
  if (::fstat(item.Get(), &st) != 0) return errorx::Fail(ErrnoError(errno));
  // Links, FIFOs, sockets and devices are never opened: a FIFO would block its reader, and a
  // link could lead the layer's writes outside the root.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return errorx::Fail(ErrAccessDenied.Err());
  if (S_ISDIR(st.st_mode)) flags = O_RDONLY | O_DIRECTORY;
  auto opened = Reopen(item.Get(), flags);
  if (!opened) return errorx::Fail(opened.error());
  if (abs != nullptr) *abs = std::move(full);
  return std::move(*opened);
}

errorx::Result<fdx::Fd> Reopen(int fd, int flags) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  fdx::Fd out(::open(self.c_str(), flags | O_CLOEXEC));
  if (!out) return errorx::Fail(ErrnoError(errno));
  return out;
}

void CoverTail(PlaceholderState& s, std::int64_t size) {
  AddRange(s.onDisk, Range{size, INT64_MAX});
}

bool ReservedName(std::string_view name) {
  if (name.empty()) return true;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || std::string_view("\\:*?\"<>|").find(ch) != std::string_view::npos) return true;
  }
  if (name.back() == '.' || name.back() == ' ') return true;
  // Device names are reserved with any extension: "con", "NUL.txt", "com1.log".
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (const char* dev : {"con", "prn", "aux", "nul"}) {
    if (stem == dev) return true;
  }
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
      stem[3] <= '9') {
    return true;
  }
  return false;
}

errorx::Error RestoreModificationTime(int fd, const timespec& mtime) {
  const timespec times[2] = {{0, UTIME_OMIT}, mtime};
  if (::futimens(fd, times) != 0) return ErrnoError(errno);
  return {};
}

errorx::Result<LinuxHandle*> OpenHandle(std::string_view path, bool write, bool exclusive,
                                        bool isProtected) {
  std::string abs;
  // Opened for reading even when write access is asked for: the layer writes through
  // descriptors of its own, and a file opened for writing is reported as written by every
  // directory watcher when it is closed, which a pin or in-sync change through this handle must
  // not look like. Write access is still checked, so that a file that may not be written is
  // refused as before.
  auto fd = OpenItem(path, O_RDONLY, &abs);
  if (!fd) return errorx::Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return errorx::Fail(ErrnoError(errno));
  if (write && S_ISREG(st.st_mode)) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd->Get());
    if (::faccessat(AT_FDCWD, self.c_str(), W_OK, AT_EACCESS) != 0) {
      return errorx::Fail(ErrnoError(errno));
    }
  }
  if (exclusive) {
    ExclusiveOpens& ex = Exclusive();
    std::lock_guard lock(ex.mu);
    if (!ex.open.emplace(st.st_dev, st.st_ino).second) {
      return errorx::Fail(ErrSharingViolation.Err());
    }
  }
  auto* h = new LinuxHandle();
  h->fd = fd->Release();
  h->path = std::move(abs);
  h->dev = st.st_dev;
  h->ino = st.st_ino;
  h->isDir = S_ISDIR(st.st_mode);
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
