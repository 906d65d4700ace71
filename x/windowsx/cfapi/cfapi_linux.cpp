// The placeholder operations of the Linux layer over an ordinary folder. Sync-root
// connections and hydration live in roots_linux.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "x/windowsx/cfapi/codec.h"
#include "x/windowsx/cfapi/layer_linux.h"

namespace cfapi {

using linux_layer::FromHandle;
using linux_layer::LinuxHandle;
using linux_layer::PlaceholderState;
using linux_layer::Range;

namespace {

constexpr HRESULT ErrInvalidName{0x8007007B};

timespec ToTimespec(TimePoint t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (ts.tv_nsec < 0) ts.tv_nsec += 1'000'000'000, ts.tv_sec -= 1;
  return ts;
}

errorx::Error ApplyTimes(int fd, const FileBasicInfo& info) {
  const timespec times[2] = {ToTimespec(info.LastAccessTime), ToTimespec(info.LastWriteTime)};
  if (::futimens(fd, times) != 0) return linux_layer::ErrnoError(errno);
  return {};
}

// A name of one item: not empty, not "." or "..", no separator. Server-provided names must not
// reach outside the base folder.
bool ValidName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

errorx::Result<std::int64_t> SizeOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errorx::Fail(linux_layer::ErrnoError(errno));
  return static_cast<std::int64_t>(st.st_size);
}

// Loads the state of a placeholder; ErrNotACloudFile for anything else.
errorx::Result<PlaceholderState> LoadPlaceholder(const LinuxHandle* h) {
  if (h == nullptr) return errorx::Fail(ErrInvalidArgument.Err());
  auto s = linux_layer::LoadState(h->fd);
  if (!s) return errorx::Fail(s.error());
  if (!*s) return errorx::Fail(ErrNotACloudFile.Err());
  return std::move(**s);
}

// Without the on-demand hook other programs would read zeros where data is missing, so the
// layer never takes data away there.
errorx::Error RefuseMissingData(const LinuxHandle& h) {
  if (!linux_layer::OnDemandAvailableFor(h.path)) return ErrCloudInvalidRequest.Err();
  return {};
}

// Punches the ranges out of the file behind fd (through a descriptor that raises no access
// events) and keeps its modification time: taking data away is no edit.
errorx::Error Punch(int fd, const std::vector<Range>& ranges) {
  return linux_layer::PunchHoles(fd, ranges, true);
}

bool SameState(const PlaceholderState& a, const PlaceholderState& b) {
  return a.pin == b.pin && a.inSync == b.inSync && a.flags == b.flags && a.identity == b.identity &&
         a.onDisk == b.onDisk && a.writer == b.writer && a.writingTime == b.writingTime &&
         a.writing == b.writing;
}

// The pin state that applies to an item: an inheriting item takes its folder's, up through the
// folders above it while they inherit too.
CfPinState EffectivePin(const std::string& path, CfPinState pin) {
  std::string at = path;
  while (pin == CfPinStateInherit) {
    const auto slash = at.find_last_of('/');
    if (slash == std::string::npos || slash == 0) break;
    at.resize(slash);
    auto fd = linux_layer::OpenItem(at, O_RDONLY, nullptr);
    if (!fd) break;
    auto s = linux_layer::LoadState(fd->Get());
    if (!s || !*s) break;  // an ordinary folder ends the chain
    pin = (*s)->pin;
  }
  return pin;
}

// The pin state that the entries of an open folder inherit: the folder's own, or, when it
// inherits too, the one above it; inherit when the folder is no placeholder. The same answer
// as EffectivePin gives for an inheriting entry's path, read from the folder already open.
CfPinState PassedOn(linux_layer::OpenFolder& folder) {
  std::call_once(folder.pinOnce, [&folder] {
    if (folder.path.find_last_of('/') == std::string::npos || folder.path == "/") return;
    auto s = linux_layer::LoadState(folder.fd.Get());
    if (!s || !*s) return;  // an ordinary folder ends the chain
    folder.pin = EffectivePin(folder.path, (*s)->pin);
  });
  return folder.pin;
}

// Directory watchers see a file whose pin state changed as written, as on Windows: an open for
// writing and a close, which changes neither data nor times.
void ReportWritten(int fd) {
  [[maybe_unused]] auto w = linux_layer::Reopen(fd, O_WRONLY);
}

// Sets the pin state of the placeholder behind fd (under its state lock); ErrNotACloudFile when
// it is not one. A pin state that is already the one asked for is not written again, and shows
// no change.
errorx::Error SetPin(int fd, CfPinState state, bool isDir) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return linux_layer::ErrnoError(errno);
  {
    std::lock_guard lock(linux_layer::StateMutexOf(st));
    auto s = linux_layer::LoadState(fd);
    if (!s) return s.error();
    if (!*s) return ErrNotACloudFile.Err();
    if ((*s)->pin == state) return {};
    (*s)->pin = state;
    if (auto err = linux_layer::StoreState(fd, **s)) return err;
  }
  if (!isDir) ReportWritten(fd);
  return {};
}

// Sets the pin state of every placeholder below the folder dirFd. Ordinary items are passed
// over; links and special files are never entered.
errorx::Error SetPinBelow(int dirFd, CfPinState state, bool stopOnError) {
  const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return linux_layer::ErrnoError(errno);
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(listFd);
    return linux_layer::ErrnoError(e);
  }
  std::vector<std::string> names;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view n = d->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  errorx::Error first;
  for (const std::string& name : names) {
    fdx::Fd item(
        ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_PATH));
    struct stat st {};
    if (!item || ::fstat(item.Get(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    auto fd =
        linux_layer::Reopen(item.Get(), S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY);
    errorx::Error err;
    if (!fd) {
      err = fd.error();
    } else {
      err = SetPin(fd->Get(), state, S_ISDIR(st.st_mode));
      if (ErrNotACloudFile.Is(err)) err = {};
      if (!err && S_ISDIR(st.st_mode)) err = SetPinBelow(fd->Get(), state, stopOnError);
    }
    if (err && stopOnError) return err;
    if (err && !first) first = err;
  }
  return first;
}

// A file whose pin state was set as it was made reads as written once it has its name, as after
// CfSetPinState: it is opened for writing by that name (the descriptor it was made with may still
// carry the kernel's stand-in name of an unnamed file) and closed. Reached the way the layer
// reaches items, never through a link or as anything but the file just made.
void ReportWrittenAt(int dirFd, const char* name, const struct stat& made) {
  fdx::Fd item(::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!item || ::fstat(item.Get(), &st) != 0) return;
  if (st.st_dev != made.st_dev || st.st_ino != made.st_ino) return;
  [[maybe_unused]] auto w = linux_layer::Reopen(item.Get(), O_WRONLY);
}

// Whether the kernel links a file through the descriptor its program opened: kernels since 6.10
// do; older ones refuse it to a program without CAP_DAC_READ_SEARCH, and only the descriptor's
// /proc entry works there, which costs a path walk through /proc for every file. Once the direct
// way has been refused and /proc worked, /proc is used from then on.
std::atomic<bool> gLinkDirect{true};

// Gives the unnamed file behind fd the name in dirFd; fails with EEXIST, and changes nothing,
// where something already stands under the name.
errorx::Error LinkUnnamed(int fd, int dirFd, const char* name) {
  const bool direct = gLinkDirect.load(std::memory_order_relaxed);
  if (direct) {
    if (::linkat(fd, "", dirFd, name, AT_EMPTY_PATH) == 0) return {};
    // Refused for want of the right, not because of the name or the folder.
    if (errno != ENOENT && errno != EPERM) return linux_layer::ErrnoError(errno);
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), dirFd, name, AT_SYMLINK_FOLLOW) != 0) {
    return linux_layer::ErrnoError(errno);
  }
  if (direct) gLinkDirect.store(false, std::memory_order_relaxed);
  return {};
}

// Makes one entry inside the open folder dirFd, whose absolute path is base.
errorx::Error CreateOne(int dirFd, const std::string& base, CfPlaceholderCreateInfo& e) {
  if (!ValidName(e.RelativeFileName)) return ErrInvalidArgument.Err();
  if (linux_layer::ReservedName(e.RelativeFileName)) return ErrInvalidName.Err();
  if (e.FileIdentity.size() > native::kMaxFileIdentity || e.FsMetadata.FileSize < 0 ||
      e.PinState > CfPinStateInherit) {
    return ErrInvalidArgument.Err();
  }
  const std::string full = base + "/" + e.RelativeFileName;
  const char* name = e.RelativeFileName.c_str();
  const bool isDir = (e.FsMetadata.BasicInfo.FileAttributes & FileAttributeDirectory) != 0;
  const std::int64_t size = isDir ? 0 : e.FsMetadata.FileSize;
  // A file is made unnamed, given its size, record and times, and only then its name: no other
  // program sees it half made, and a process killed on the way leaves nothing behind (a named
  // file without its record would read as zeros and look like a local file of the user's).
  // Without the on-demand hook it is also filled before it is named, so no other program ever
  // sees it without its data.
  const bool fillFirst = !isDir && size > 0 && !linux_layer::OnDemandAvailableFor(full);
  fdx::Fd fd;
  bool unnamed = false;
  if (isDir) {
    if (::mkdirat(dirFd, name, 0755) != 0) return linux_layer::ErrnoError(errno);
    fd.Reset(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  } else {
    fd.Reset(::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    unnamed = static_cast<bool>(fd);
    // A file system without unnamed files gets the file under its name at once.
    if (!fd && !fillFirst && (errno == EOPNOTSUPP || errno == EISDIR)) {
      fd.Reset(::openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    }
  }
  if (!fd) {
    const int err = errno;
    if (isDir) ::unlinkat(dirFd, name, AT_REMOVEDIR);
    return linux_layer::ErrnoError(err);
  }
  PlaceholderState s;
  s.inSync =
      (e.Flags & CfPlaceholderCreateFlagMarkInSync) ? CfInSyncStateInSync : CfInSyncStateNotInSync;
  s.identity = e.FileIdentity;
  s.pin = e.PinState;
  linux_layer::CoverTail(s, size);
  errorx::Error err;
  // The data stays a hole: only the size is set.
  if (size > 0 && ::ftruncate(fd.Get(), size) != 0) err = linux_layer::ErrnoError(errno);
  if (!err) {
    // An unnamed file is reached by nobody else; a named one may already be.
    struct stat st {};
    std::unique_lock<std::mutex> lock;
    if (!unnamed && ::fstat(fd.Get(), &st) == 0) {
      lock = std::unique_lock(linux_layer::StateMutexOf(st));
    }
    err = linux_layer::StoreState(fd.Get(), s);
  }
  if (!err && fillFirst) err = linux_layer::HydrateUnlinked(fd.Get(), full, size);
  if (!err) err = ApplyTimes(fd.Get(), e.FsMetadata.BasicInfo);
  if (unnamed) {
    if (err) return err;  // the unnamed file goes with its descriptor
    if (auto linked = LinkUnnamed(fd.Get(), dirFd, name)) return linked;
    // A pin state is reported so that whoever keeps files in line with theirs learns of a new
    // one: a pinned file's data is to be fetched, an unpinned one's dropped. An empty file made
    // in sync leaves nothing to bring in line, neither data nor state, so it is not reported; a
    // first synchronisation makes many, and each report costs an open here and a round of
    // event handling and checks for every watcher.
    const bool settled = size == 0 && s.inSync == CfInSyncStateInSync;
    struct stat made {};
    if (s.pin != CfPinStateUnspecified && !settled && ::fstat(fd.Get(), &made) == 0) {
      ReportWrittenAt(dirFd, name, made);
    }
    return {};
  }
  if (err) ::unlinkat(dirFd, name, isDir ? AT_REMOVEDIR : 0);  // no half-made placeholder
  return err;
}

}  // namespace

void linux_layer::LinkThroughDescriptor(bool direct) {
  gLinkDirect.store(direct, std::memory_order_relaxed);
}

void FileHandle::Close() {
  if (h_ != nullptr) {
    linux_layer::CloseLinuxHandle(FromHandle(h_));
    h_ = nullptr;
  }
}

// The pin state goes into the record as it is made, and an empty file's record says it has all
// its data.
const bool kCreateFinishesPlaceholders = true;

CreatePlaceholdersResult CfCreatePlaceholders(std::string_view baseFolder,
                                              CfPlaceholderCreateInfos& entries,
                                              std::uint32_t /*flags*/) {
  constexpr std::string_view kMsg = "Error CfCreatePlaceHolders result %w";
  if (auto base16 = ToUtf16(baseFolder); !base16) return {0, base16.error()};
  for (const auto& e : entries) {
    if (auto name16 = ToUtf16(e.RelativeFileName); !name16) return {0, name16.error()};
  }
  const std::string base(baseFolder);
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0)
    return {0, errorx::Wrap(kMsg, linux_layer::ErrnoError(errno))};
  if (!S_ISDIR(st.st_mode)) return {0, errorx::Wrap(kMsg, ErrPathNotFound.Err())};
  // The folder is opened once for the whole list; every entry is made relative to it.
  std::string full;
  auto dir = linux_layer::OpenItem(base, O_RDONLY | O_DIRECTORY, &full);
  CreatePlaceholdersResult out;
  for (auto& e : entries) {
    e.CreateUsn = 0;
    errorx::Error err = dir ? CreateOne(dir->Get(), full, e) : dir.error();
    if (err) {
      const auto code = HRESULT::From(err);
      e.Result = static_cast<std::int32_t>(code ? code->Code() : ErrFail.Code());
      out.Err = errorx::Wrap(kMsg, err);
      return out;
    }
    e.Result = 0;
    ++out.Processed;
  }
  return out;
}

errorx::Error CfConvertToPlaceholder(Handle handle, std::string_view identity,
                                     std::uint32_t flags) {
  constexpr std::string_view kMsg = "Error CfConvertToPlaceholdert result %w";
  auto id16 = ToUtf16(identity);
  if (!id16) return id16.error();
  LinuxHandle* h = FromHandle(handle);
  if (h == nullptr) return errorx::Wrap(kMsg, ErrInvalidArgument.Err());
  // The identity is the UTF-16 form with its terminating zero, as Windows stores it.
  const std::uint32_t idSize = Utf16SizeWithTerminator(*id16);
  if (idSize > native::kMaxFileIdentity) return errorx::Wrap(kMsg, ErrInvalidArgument.Err());
  std::lock_guard lock(linux_layer::StateMutexOf(h->dev, h->ino));
  auto existing = linux_layer::LoadState(h->fd);
  if (!existing) return errorx::Wrap(kMsg, existing.error());
  if (*existing) return errorx::Wrap(kMsg, ErrCloudInvalidRequest.Err());
  auto size = SizeOf(h->fd);
  if (!size) return errorx::Wrap(kMsg, size.error());
  const bool dehydrate = !h->isDir && (flags & CfConvertFlagDehydrate) &&
                         !(flags & CfConvertFlagAlwaysFull) && *size > 0;
  if (dehydrate) {
    if (auto err = RefuseMissingData(*h)) return errorx::Wrap(kMsg, err);
  }
  PlaceholderState s;
  s.inSync = (flags & CfConvertFlagMarkInSync) ? CfInSyncStateInSync : CfInSyncStateNotInSync;
  if (flags & CfConvertFlagAlwaysFull) s.flags |= linux_layer::kStateAlwaysFull;
  const auto* p = reinterpret_cast<const std::uint8_t*>(id16->c_str());
  s.identity.assign(p, p + idSize);
  // All of an ordinary file is local data; after a dehydration only what lies past its end.
  linux_layer::CoverTail(s, dehydrate ? *size : 0);
  // Recorded, and accesses watched again, before the data goes.
  if (auto err = linux_layer::StoreState(h->fd, s)) return errorx::Wrap(kMsg, err);
  if (dehydrate) {
    linux_layer::DataRemoved(h->fd, h->path);
    if (auto err = Punch(h->fd, {Range{0, *size}})) return errorx::Wrap(kMsg, err);
  }
  return {};
}

errorx::Error CfUpdatePlaceholders(Handle handle, const CfFsMetadata* metadata,
                                   const Bytes& identity,
                                   const std::vector<CfFileRange>& dehydrateRanges,
                                   std::uint32_t flags) {
  constexpr std::string_view kMsg = "Error CfUpdatePlaceHolder result %w";
  LinuxHandle* h = FromHandle(handle);
  if (identity.size() > native::kMaxFileIdentity)
    return errorx::Wrap(kMsg, ErrInvalidArgument.Err());
  if (h == nullptr) return errorx::Wrap(kMsg, ErrInvalidArgument.Err());
  std::lock_guard lock(linux_layer::StateMutexOf(h->dev, h->ino));
  auto s = LoadPlaceholder(h);
  if (!s) return errorx::Wrap(kMsg, s.error());
  auto size = SizeOf(h->fd);
  if (!size) return errorx::Wrap(kMsg, size.error());
  const PlaceholderState before = *s;
  if (!identity.empty()) s->identity = identity;
  if (flags & CfUpdateFlagRemoveFileIdentity) s->identity.clear();
  if (flags & CfUpdateFlagMarkInSync) s->inSync = CfInSyncStateInSync;
  if (flags & CfUpdateFlagClearInSync) s->inSync = CfInSyncStateNotInSync;
  if (flags & CfUpdateFlagAlwaysFull) s->flags |= linux_layer::kStateAlwaysFull;
  std::vector<Range> punch;
  std::int64_t newSize = *size;
  if (!h->isDir) {
    if (metadata != nullptr) {
      if (metadata->FileSize < 0) return errorx::Wrap(kMsg, ErrInvalidArgument.Err());
      newSize = metadata->FileSize;
      // Bytes past the smaller size are the provider's again (missing); past the new size
      // anything that appears is local.
      linux_layer::RemoveRange(s->onDisk, Range{std::min(*size, newSize), INT64_MAX});
      linux_layer::CoverTail(*s, newSize);
    }
    for (const auto& r : dehydrateRanges) {
      const std::int64_t end =
          r.Length < 0 ? newSize : std::min(newSize, r.StartingOffset + r.Length);
      if (r.StartingOffset >= 0 && end > r.StartingOffset) punch.push_back({r.StartingOffset, end});
    }
    if (flags & CfUpdateFlagDehydrate) punch.push_back({0, newSize});
    if (!punch.empty() && (s->flags & linux_layer::kStateAlwaysFull)) {
      return errorx::Wrap(kMsg, ErrCloudInvalidRequest.Err());
    }
    if (!punch.empty() || newSize > *size) {
      if (auto err = RefuseMissingData(*h)) return errorx::Wrap(kMsg, err);
    }
    for (const Range& r : punch) linux_layer::RemoveRange(s->onDisk, r);
  }
  // The record loses ranges, and accesses are watched again, before the data goes. A record
  // that stays as it was is not written again.
  if (!SameState(before, *s)) {
    if (auto err = linux_layer::StoreState(h->fd, *s)) return errorx::Wrap(kMsg, err);
  }
  if (!punch.empty() || newSize > *size) linux_layer::DataRemoved(h->fd, h->path);
  if (!h->isDir && newSize != *size) {
    auto wfd = linux_layer::Reopen(h->fd, O_WRONLY);
    if (!wfd) return errorx::Wrap(kMsg, wfd.error());
    if (::ftruncate(wfd->Get(), newSize) != 0) {
      return errorx::Wrap(kMsg, linux_layer::ErrnoError(errno));
    }
  }
  if (auto err = Punch(h->fd, punch)) return errorx::Wrap(kMsg, err);
  if (metadata != nullptr) {
    if (auto err = ApplyTimes(h->fd, metadata->BasicInfo)) return errorx::Wrap(kMsg, err);
  }
  return {};
}

errorx::Result<CfProtectedHandle> CfOpenFileWithOplock(std::string_view path, std::uint32_t flags) {
  constexpr std::string_view kMsg = "Error CfOpenFileWithOplock result %w";
  if (!ToUtf16(path)) return errorx::Fail(errorx::Wrap(kMsg, ErrInvalidArgument.Err()));
  auto h = linux_layer::OpenHandle(path, (flags & CfOpenFileFlagWriteAccess) != 0,
                                   (flags & CfOpenFileFlagExclusive) != 0, true);
  if (!h) return errorx::Fail(errorx::Wrap(kMsg, h.error()));
  return CfProtectedHandle(*h);
}

void CfCloseHandle(Handle handle) {
  linux_layer::CloseLinuxHandle(FromHandle(handle));
}

errorx::Result<FileHandle> OpenFileForCfGetPlaceholderInfo(std::string_view path) {
  if (auto p16 = ToUtf16(path); !p16) return errorx::Fail(p16.error());
  auto h = linux_layer::OpenHandle(path, false, false, false);
  if (!h) return errorx::Fail(h.error());
  return FileHandle(*h);
}

errorx::Result<CfPlaceholderStandardInfo> CfGetPlaceholderInfo(Handle handle) {
  constexpr std::string_view kMsg = "error CfGetPlaceholderInfo: %w";
  const LinuxHandle* h = FromHandle(handle);
  auto s = LoadPlaceholder(h);
  if (!s) return errorx::Fail(errorx::Wrap(kMsg, s.error()));
  auto size = SizeOf(h->fd);
  if (!size) return errorx::Fail(errorx::Wrap(kMsg, size.error()));
  CfPlaceholderStandardInfo info;
  if (!h->isDir) {
    // What a running fetch has written is on disk (programs read it) before it is recorded.
    for (const Range& r : linux_layer::ArrivedData(*h)) linux_layer::AddRange(s->onDisk, r);
  }
  info.OnDiskDataSize = h->isDir ? 0 : linux_layer::CoveredBytes(s->onDisk, *size);
  info.ValidatedDataSize = info.OnDiskDataSize;
  info.PinState = s->pin == CfPinStateInherit && h->folder ? PassedOn(*h->folder)
                                                           : EffectivePin(h->path, s->pin);
  info.InSyncState = s->inSync;
  info.FileId = static_cast<std::int64_t>(h->ino);
  info.SyncRootFileId = linux_layer::SyncRootFileIdOf(h->path);
  info.FileIdentity = std::move(s->identity);
  return info;
}

errorx::Result<std::uint64_t> FileSize(Handle handle) {
  const LinuxHandle* h = FromHandle(handle);
  if (h == nullptr) return errorx::Fail(ErrInvalidArgument.Err());
  if (h->isDir) return std::uint64_t{0};
  auto size = SizeOf(h->fd);
  if (!size) return errorx::Fail(size.error());
  return static_cast<std::uint64_t>(*size);
}

// Opens the entry name of the open folder dirFd and fills st. Not following a link, and never
// waiting on a FIFO: what is not a file or folder is refused before anything is read from it.
static errorx::Result<fdx::Fd> OpenFileOrFolderIn(int dirFd, const std::string& name,
                                                  struct stat& st) {
  fdx::Fd fd(
      ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return errorx::Fail(linux_layer::ErrnoError(errno));
  if (::fstat(fd.Get(), &st) != 0) return errorx::Fail(linux_layer::ErrnoError(errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return errorx::Fail(ErrAccessDenied.Err());
  return fd;
}

struct FolderStates::Native {
  std::shared_ptr<linux_layer::OpenFolder> folder;
};

FolderStates::FolderStates(std::unique_ptr<Native> native) : native_(std::move(native)) {}
FolderStates::FolderStates(FolderStates&&) noexcept = default;
FolderStates& FolderStates::operator=(FolderStates&&) noexcept = default;
FolderStates::~FolderStates() = default;

errorx::Result<FolderStates> FolderStates::Open(std::string_view folder) {
  if (auto p16 = ToUtf16(folder); !p16) return errorx::Fail(p16.error());
  // Opened as any placeholder is: inside a connected root without leaving it.
  std::string abs;
  auto fd = linux_layer::OpenItem(folder, O_RDONLY, &abs);
  if (!fd) return errorx::Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return errorx::Fail(linux_layer::ErrnoError(errno));
  if (!S_ISDIR(st.st_mode)) return errorx::Fail(ErrInvalidArgument.Err());
  auto native = std::make_unique<Native>();
  native->folder = std::make_shared<linux_layer::OpenFolder>();
  native->folder->fd = std::move(*fd);
  native->folder->path = std::move(abs);
  return FolderStates(std::move(native));
}

errorx::Result<CfInSyncState> FolderStates::InSyncState(std::string_view name) const {
  constexpr std::string_view kMsg = "error reading the in-sync state: %w";
  const std::string n(name);
  if (!ValidName(n)) return errorx::Fail(errorx::Wrap(kMsg, ErrInvalidArgument.Err()));
  struct stat st {};
  auto fd = OpenFileOrFolderIn(native_->folder->fd.Get(), n, st);
  if (!fd) return errorx::Fail(errorx::Wrap(kMsg, fd.error()));
  auto s = linux_layer::LoadState(fd->Get());
  if (!s) return errorx::Fail(errorx::Wrap(kMsg, s.error()));
  if (!*s) return errorx::Fail(errorx::Wrap(kMsg, ErrNotACloudFile.Err()));
  return (*s)->inSync;
}

errorx::Result<FileHandle> FolderStates::OpenEntry(std::string_view name) const {
  const std::string n(name);
  if (!ValidName(n)) return errorx::Fail(ErrInvalidArgument.Err());
  if (auto n16 = ToUtf16(n); !n16) return errorx::Fail(n16.error());
  struct stat st {};
  auto fd = OpenFileOrFolderIn(native_->folder->fd.Get(), n, st);
  if (!fd) return errorx::Fail(fd.error());
  auto* h = new LinuxHandle();
  h->path = native_->folder->path == "/" ? "/" + n : native_->folder->path + "/" + n;
  h->dev = st.st_dev;
  h->ino = st.st_ino;
  h->isDir = S_ISDIR(st.st_mode);
  h->folder = native_->folder;
  h->fd = fd->Release();
  return FileHandle(h);
}

errorx::Error CfSetInSyncState(Handle handle, CfInSyncState state, std::uint32_t /*flags*/) {
  constexpr std::string_view kMsg = "Error CfSetInSyncState result %w";
  if (state > CfInSyncStateInSync) return errorx::Wrap(kMsg, ErrInvalidArgument.Err());
  const LinuxHandle* h = FromHandle(handle);
  if (h == nullptr) return errorx::Wrap(kMsg, ErrInvalidArgument.Err());
  std::lock_guard lock(linux_layer::StateMutexOf(h->dev, h->ino));
  auto s = LoadPlaceholder(h);
  if (!s) return errorx::Wrap(kMsg, s.error());
  if (s->inSync == state) return {};  // nothing to write
  s->inSync = state;
  if (auto err = linux_layer::StoreState(FromHandle(handle)->fd, *s))
    return errorx::Wrap(kMsg, err);
  return {};
}

errorx::Error CfSetPinState(Handle handle, CfPinState state, std::uint32_t flags) {
  constexpr std::string_view kMsg = "Error CfSetPinState result %w";
  if (state > CfPinStateInherit) return errorx::Wrap(kMsg, ErrInvalidArgument.Err());
  const LinuxHandle* h = FromHandle(handle);
  if (h == nullptr) return errorx::Wrap(kMsg, ErrInvalidArgument.Err());
  if (!(flags & CfSetPinFlagRecurseOnly)) {
    if (auto err = SetPin(h->fd, state, h->isDir)) return errorx::Wrap(kMsg, err);
  }
  if (h->isDir && (flags & (CfSetPinFlagRecurse | CfSetPinFlagRecurseOnly))) {
    if (auto err = SetPinBelow(h->fd, state, (flags & CfSetPinFlagRecurseStopOnError) != 0)) {
      return errorx::Wrap(kMsg, err);
    }
  }
  return {};
}

errorx::Result<std::optional<Overlapped>> CfHydratePlaceholder(Handle handle, std::int64_t offset,
                                                               std::int64_t length,
                                                               std::uint32_t /*flags*/,
                                                               bool asynchronous) {
  constexpr std::string_view kMsg = "Error CfHydratePlaceholder %w";
  // Asynchronous hydration exists only on Windows.
  if (asynchronous || offset < 0) return errorx::Fail(errorx::Wrap(kMsg, ErrInvalidArgument.Err()));
  LinuxHandle* h = FromHandle(handle);
  Range want;
  {
    if (h == nullptr) return errorx::Fail(errorx::Wrap(kMsg, ErrInvalidArgument.Err()));
    std::lock_guard lock(linux_layer::StateMutexOf(h->dev, h->ino));
    auto s = LoadPlaceholder(h);
    if (!s) return errorx::Fail(errorx::Wrap(kMsg, s.error()));
    auto size = SizeOf(h->fd);
    if (!size) return errorx::Fail(errorx::Wrap(kMsg, size.error()));
    if (h->isDir) return std::optional<Overlapped>();
    want = Range{std::min(offset, *size), length < 0 ? *size : std::min(*size, offset + length)};
    if (linux_layer::Missing(s->onDisk, want).empty()) return std::optional<Overlapped>();
  }
  if (auto err = linux_layer::HydrateRanges(*h, want)) {
    return errorx::Fail(errorx::Wrap(kMsg, err));
  }
  return std::optional<Overlapped>();
}

errorx::Result<std::optional<Overlapped>> CfDehydratePlaceholder(Handle handle, std::int64_t offset,
                                                                 std::int64_t length,
                                                                 std::uint32_t /*flags*/,
                                                                 bool asynchronous) {
  constexpr std::string_view kMsg = "ErrorCfDehydratePlaceholder %w";
  if (asynchronous || offset < 0) return errorx::Fail(errorx::Wrap(kMsg, ErrInvalidArgument.Err()));
  LinuxHandle* h = FromHandle(handle);
  if (h == nullptr) return errorx::Fail(errorx::Wrap(kMsg, ErrInvalidArgument.Err()));
  std::lock_guard lock(linux_layer::StateMutexOf(h->dev, h->ino));
  auto s = LoadPlaceholder(h);
  if (!s) return errorx::Fail(errorx::Wrap(kMsg, s.error()));
  if (h->isDir) return errorx::Fail(errorx::Wrap(kMsg, ErrInvalidArgument.Err()));
  if (s->flags & linux_layer::kStateAlwaysFull) {
    return errorx::Fail(errorx::Wrap(kMsg, ErrCloudInvalidRequest.Err()));
  }
  auto size = SizeOf(h->fd);
  if (!size) return errorx::Fail(errorx::Wrap(kMsg, size.error()));
  const std::int64_t end = length < 0 ? *size : std::min(*size, offset + length);
  if (end <= offset) return std::optional<Overlapped>();
  if (auto err = RefuseMissingData(*h)) return errorx::Fail(errorx::Wrap(kMsg, err));
  // The record drops the range, and accesses are watched again, before the data goes: the
  // record never claims data that is already gone.
  linux_layer::RemoveRange(s->onDisk, Range{offset, end});
  if (auto err = linux_layer::StoreState(h->fd, *s)) return errorx::Fail(errorx::Wrap(kMsg, err));
  linux_layer::DataRemoved(h->fd, h->path);
  if (auto err = Punch(h->fd, {Range{offset, end}})) return errorx::Fail(errorx::Wrap(kMsg, err));
  return std::optional<Overlapped>();
}

}  // namespace cfapi
