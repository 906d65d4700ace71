// The placeholder operations of the Linux layer over an ordinary folder. Sync-root
// connections and hydration live in roots_linux.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

errorx::Error CreateOne(const std::string& base, CfPlaceholderCreateInfo& e) {
  if (!ValidName(e.RelativeFileName)) return ErrInvalidArgument.Err();
  if (e.FileIdentity.size() > native::kMaxFileIdentity || e.FsMetadata.FileSize < 0) {
    return ErrInvalidArgument.Err();
  }
  const std::string full = base + "/" + e.RelativeFileName;
  const bool isDir = (e.FsMetadata.BasicInfo.FileAttributes & FileAttributeDirectory) != 0;
  int fd = -1;
  if (isDir) {
    if (::mkdir(full.c_str(), 0755) != 0) return linux_layer::ErrnoError(errno);
    fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  }
  if (fd < 0) {
    const int err = errno;
    if (isDir) ::rmdir(full.c_str());
    return linux_layer::ErrnoError(err);
  }
  PlaceholderState s;
  s.inSync =
      (e.Flags & CfPlaceholderCreateFlagMarkInSync) ? CfInSyncStateInSync : CfInSyncStateNotInSync;
  s.identity = e.FileIdentity;
  errorx::Error err;
  // The data stays a hole: only the size is set.
  if (!isDir && e.FsMetadata.FileSize > 0 && ::ftruncate(fd, e.FsMetadata.FileSize) != 0) {
    err = linux_layer::ErrnoError(errno);
  }
  if (!err) err = linux_layer::StoreState(fd, s);
  if (!err) err = ApplyTimes(fd, e.FsMetadata.BasicInfo);
  ::close(fd);
  if (err) {  // leave no half-made placeholder behind
    if (isDir) {
      ::rmdir(full.c_str());
    } else {
      ::unlink(full.c_str());
    }
  }
  return err;
}

}  // namespace

void FileHandle::Close() {
  if (h_ != nullptr) {
    linux_layer::CloseLinuxHandle(FromHandle(h_));
    h_ = nullptr;
  }
}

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
  CreatePlaceholdersResult out;
  for (auto& e : entries) {
    e.CreateUsn = 0;
    if (auto err = CreateOne(base, e)) {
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
  std::lock_guard lock(linux_layer::StateMutex());
  auto existing = linux_layer::LoadState(h->fd);
  if (!existing) return errorx::Wrap(kMsg, existing.error());
  if (*existing) return errorx::Wrap(kMsg, ErrCloudInvalidRequest.Err());
  auto size = SizeOf(h->fd);
  if (!size) return errorx::Wrap(kMsg, size.error());
  PlaceholderState s;
  s.inSync = (flags & CfConvertFlagMarkInSync) ? CfInSyncStateInSync : CfInSyncStateNotInSync;
  if (flags & CfConvertFlagAlwaysFull) s.flags |= linux_layer::kStateAlwaysFull;
  const auto* p = reinterpret_cast<const std::uint8_t*>(id16->c_str());
  s.identity.assign(p, p + idSize);
  if (!h->isDir) linux_layer::AddRange(s.onDisk, Range{0, *size});
  const bool dehydrate = !h->isDir && (flags & CfConvertFlagDehydrate) &&
                         !(flags & CfConvertFlagAlwaysFull) && *size > 0;
  if (dehydrate) s.onDisk.clear();  // recorded before the data goes
  if (auto err = linux_layer::StoreState(h->fd, s)) return errorx::Wrap(kMsg, err);
  if (dehydrate) {
    const int wfd = ::open(h->path.c_str(), O_WRONLY | O_CLOEXEC);
    if (wfd < 0) return errorx::Wrap(kMsg, linux_layer::ErrnoError(errno));
    const int rc = ::fallocate(wfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, *size);
    const int e = errno;
    ::close(wfd);
    if (rc != 0) return errorx::Wrap(kMsg, linux_layer::ErrnoError(e));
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
  std::lock_guard lock(linux_layer::StateMutex());
  auto s = LoadPlaceholder(h);
  if (!s) return errorx::Wrap(kMsg, s.error());
  auto size = SizeOf(h->fd);
  if (!size) return errorx::Wrap(kMsg, size.error());
  if (!identity.empty()) s->identity = identity;
  if (flags & CfUpdateFlagRemoveFileIdentity) s->identity.clear();
  if (flags & CfUpdateFlagMarkInSync) s->inSync = CfInSyncStateInSync;
  if (flags & CfUpdateFlagClearInSync) s->inSync = CfInSyncStateNotInSync;
  if (flags & CfUpdateFlagAlwaysFull) s->flags |= linux_layer::kStateAlwaysFull;
  std::vector<Range> punch;
  if (!h->isDir) {
    std::int64_t newSize = *size;
    if (metadata != nullptr) {
      if (metadata->FileSize < 0) return errorx::Wrap(kMsg, ErrInvalidArgument.Err());
      newSize = metadata->FileSize;
      linux_layer::RemoveRange(s->onDisk, Range{newSize, INT64_MAX});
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
    for (const Range& r : punch) linux_layer::RemoveRange(s->onDisk, r);
    if (metadata != nullptr && newSize != *size) {
      const int wfd = ::open(h->path.c_str(), O_WRONLY | O_CLOEXEC);
      if (wfd < 0) return errorx::Wrap(kMsg, linux_layer::ErrnoError(errno));
      const int rc = ::ftruncate(wfd, newSize);
      const int e = errno;
      ::close(wfd);
      if (rc != 0) return errorx::Wrap(kMsg, linux_layer::ErrnoError(e));
    }
  }
  // The record loses ranges before their data does.
  if (auto err = linux_layer::StoreState(h->fd, *s)) return errorx::Wrap(kMsg, err);
  if (metadata != nullptr) {
    if (auto err = ApplyTimes(h->fd, metadata->BasicInfo)) return errorx::Wrap(kMsg, err);
  }
  if (!punch.empty()) {
    const int wfd = ::open(h->path.c_str(), O_WRONLY | O_CLOEXEC);
    if (wfd < 0) return errorx::Wrap(kMsg, linux_layer::ErrnoError(errno));
    for (const Range& r : punch) {
      if (::fallocate(wfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, r.begin, r.end - r.begin) !=
          0) {
        const int e = errno;
        ::close(wfd);
        return errorx::Wrap(kMsg, linux_layer::ErrnoError(e));
      }
    }
    ::close(wfd);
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
  info.OnDiskDataSize = h->isDir ? 0 : linux_layer::CoveredBytes(s->onDisk, *size);
  info.ValidatedDataSize = info.OnDiskDataSize;
  info.PinState = s->pin;
  info.InSyncState = s->inSync;
  info.FileId = static_cast<std::int64_t>(h->ino);
  info.SyncRootFileId = linux_layer::SyncRootFileIdOf(h->path);
  info.FileIdentity = std::move(s->identity);
  return info;
}

errorx::Error CfSetInSyncState(Handle handle, CfInSyncState state, std::uint32_t /*flags*/) {
  constexpr std::string_view kMsg = "Error CfSetInSyncState result %w";
  if (state > CfInSyncStateInSync) return errorx::Wrap(kMsg, ErrInvalidArgument.Err());
  std::lock_guard lock(linux_layer::StateMutex());
  auto s = LoadPlaceholder(FromHandle(handle));
  if (!s) return errorx::Wrap(kMsg, s.error());
  s->inSync = state;
  if (auto err = linux_layer::StoreState(FromHandle(handle)->fd, *s))
    return errorx::Wrap(kMsg, err);
  return {};
}

errorx::Error CfSetPinState(Handle handle, CfPinState state, std::uint32_t /*flags*/) {
  constexpr std::string_view kMsg = "Error CfSetPinState result %w";
  if (state > CfPinStateInherit) return errorx::Wrap(kMsg, ErrInvalidArgument.Err());
  std::lock_guard lock(linux_layer::StateMutex());
  auto s = LoadPlaceholder(FromHandle(handle));
  if (!s) return errorx::Wrap(kMsg, s.error());
  s->pin = state;
  if (auto err = linux_layer::StoreState(FromHandle(handle)->fd, *s))
    return errorx::Wrap(kMsg, err);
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
  PlaceholderState s;
  std::int64_t size = 0;
  {
    std::lock_guard lock(linux_layer::StateMutex());
    auto loaded = LoadPlaceholder(h);
    if (!loaded) return errorx::Fail(errorx::Wrap(kMsg, loaded.error()));
    s = std::move(*loaded);
    auto sz = SizeOf(h->fd);
    if (!sz) return errorx::Fail(errorx::Wrap(kMsg, sz.error()));
    size = *sz;
  }
  if (h->isDir) return std::optional<Overlapped>();
  const std::int64_t end = length < 0 ? size : std::min(size, offset + length);
  const auto missing = linux_layer::Missing(s.onDisk, Range{std::min(offset, size), end});
  if (missing.empty()) return std::optional<Overlapped>();
  if (auto err = linux_layer::HydrateRanges(*h, s, size, missing)) {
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
  std::lock_guard lock(linux_layer::StateMutex());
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
  // The record drops the range first, so it never claims data that is already gone.
  linux_layer::RemoveRange(s->onDisk, Range{offset, end});
  if (auto err = linux_layer::StoreState(h->fd, *s)) return errorx::Fail(errorx::Wrap(kMsg, err));
  const int wfd = ::open(h->path.c_str(), O_WRONLY | O_CLOEXEC);
  if (wfd < 0) return errorx::Fail(errorx::Wrap(kMsg, linux_layer::ErrnoError(errno)));
  const int rc = ::fallocate(wfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, end - offset);
  const int e = errno;
  ::close(wfd);
  if (rc != 0) return errorx::Fail(errorx::Wrap(kMsg, linux_layer::ErrnoError(e)));
  return std::optional<Overlapped>();
}

}  // namespace cfapi
