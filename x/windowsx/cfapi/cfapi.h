// Package cfapi: the only door to cloud-file placeholders.
//
// A sync root is a folder whose files and folders can be placeholders: items that carry an
// opaque identity, a pin state and an in-sync state, and whose data may be absent until it is
// fetched from the provider through the fetch-data callback.
//
// On Windows every operation converts the program's records into the Cloud Files records,
// calls cldapi.dll (loaded by name on first use; a missing library or entry point is an error
// of the operation) and turns every failure code into an HRESULT error wrapped in a message
// that names the call. On Linux the same operations work over an ordinary folder: a placeholder
// is an ordinary file or folder whose Cloud Files state lives in extended attributes, with the
// data not yet on disk left as holes.
//
// Linux differences: when a root is connected, the layer bind-mounts it onto itself and holds
// other programs' reads, writes and mappings of missing data (fanotify pre-content events,
// Linux 6.14, CAP_SYS_ADMIN) until the fetch-data callback has delivered it; a failed,
// cancelled or timed-out fetch fails their call with EIO, never with zeros. Without that hook
// (CfOnDemandStatus says why) files are filled before they get their name and are never
// dehydrated. The layer's own data changes keep the file's modification time and in-sync
// state; another program's write clears the in-sync state. Callbacks carry an empty
// VolumeDosName and the absolute path in NormalizedPath; a fetch that no transfer answers for
// 60 s fails with ErrCloudRequestTimeout. Renames are seen after they happened (inotify on the
// connected root); NotifyRename is raised only for renames made through the layer's own rename
// (a test seam). Items are opened without following links and never as FIFOs, sockets or
// devices; names that Windows refuses are refused. Asynchronous hydration is refused on both
// platforms.
//
// Ownership: records passed in stay the caller's; records handed out are fresh copies owned by
// the receiver. Handles are closed by their owner (RAII types below).
//
// Threads: every operation may be called from any thread at once. Handlers given to
// CfConnectSyncRoot are called on threads of the platform (Windows) or of this layer (Linux),
// several at once and concurrently with the program's own calls; they must be thread-safe.
// The records a handler receives belong to it, except the cancel parameters, which are valid
// only until the handler returns. A handler must never disconnect its own root.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "x/errorx/errorx.h"

namespace cfapi {

using TimePoint = std::chrono::system_clock::time_point;
using Bytes = std::vector<std::uint8_t>;

// Scalar types, with the values of the Cloud Files API.
using CfCallbackType = std::uint32_t;
using CfPinState = std::uint32_t;
using CfInSyncState = std::uint32_t;
using CfPlaceholderCreateFlag = std::uint32_t;
using CfOperationType = std::uint32_t;
using CfOperationTransferDataFlags = std::uint32_t;
using CfOperationAckRenameFlags = std::uint32_t;
using CfCallbackFetchDataFlags = std::uint32_t;
using CfCallbackCancelFlags = std::uint32_t;
using CfCallbackRenameFlags = std::uint32_t;
using CfCallbackRenameCompletionFlags = std::uint32_t;
using CfCallbackDehydrationReason = std::uint32_t;
using CfInSyncPolicy = std::uint32_t;
using CfHardLinkPolicy = std::uint32_t;
using CfPlaceholderManagementPolicy = std::uint32_t;
using FileAttribute = std::uint32_t;
using CfHydrationPolicyPrimary = std::uint16_t;
using CfHydrationPolicyModifier = std::uint16_t;
using CfPopulationPolicyPrimary = std::uint16_t;
using CfPopulationPolicyModifier = std::uint16_t;
using RtlCorrelationVectorVersion = std::int8_t;
using NtStatus = std::uint32_t;

using CfTransferKey = std::int64_t;
using CfRequestKey = std::int64_t;

struct CfConnectionKey {
  std::int64_t Internal = 0;
};

// A file handle as the operations take it: an ordinary one (FileHandle) or a protected one
// (CfProtectedHandle). A Windows HANDLE on Windows, an object of this layer on Linux.
using Handle = void*;

// ---- Values the callers pass -------------------------------------------------------------

inline constexpr std::uint32_t CfRegisterFlagUpdate = 0x1;

inline constexpr CfHydrationPolicyPrimary CfHydrationPolicyFull = 2;
inline constexpr CfPopulationPolicyPrimary CfPopulationPolicyAlwaysFull = 3;
inline constexpr CfInSyncPolicy CfInSyncPolicyTrackAll = 0x00FFFFFF;
inline constexpr CfHardLinkPolicy CfHardLinkPolicyNone = 0;

inline constexpr std::uint32_t CfConnectFlagRequireProcessInfo = 0x2;
inline constexpr std::uint32_t CfConnectFlagRequireFullFilePath = 0x4;

inline constexpr CfPlaceholderCreateFlag CfPlaceholderCreateFlagNone = 0x0;
inline constexpr CfPlaceholderCreateFlag CfPlaceholderCreateFlagDisableOnDemandPopulation = 0x1;
inline constexpr CfPlaceholderCreateFlag CfPlaceholderCreateFlagMarkInSync = 0x2;
inline constexpr std::uint32_t CfCreateFlagNone = 0x0;

inline constexpr std::uint32_t CfConvertFlagNone = 0x0;
inline constexpr std::uint32_t CfConvertFlagMarkInSync = 0x1;
inline constexpr std::uint32_t CfConvertFlagDehydrate = 0x2;
inline constexpr std::uint32_t CfConvertFlagAlwaysFull = 0x8;
inline constexpr std::uint32_t CfConvertFlagForceConvertToCloudFile = 0x10;

inline constexpr std::uint32_t CfUpdateFlagNone = 0x0;
inline constexpr std::uint32_t CfUpdateFlagMarkInSync = 0x2;
inline constexpr std::uint32_t CfUpdateFlagDehydrate = 0x4;
inline constexpr std::uint32_t CfUpdateFlagRemoveFileIdentity = 0x20;
inline constexpr std::uint32_t CfUpdateFlagClearInSync = 0x40;
inline constexpr std::uint32_t CfUpdateFlagAlwaysFull = 0x200;

inline constexpr std::uint32_t CfOpenFileFlagNone = 0x0;
inline constexpr std::uint32_t CfOpenFileFlagExclusive = 0x1;
inline constexpr std::uint32_t CfOpenFileFlagWriteAccess = 0x2;

inline constexpr std::uint32_t CfSetPinFlagNone = 0x0;
inline constexpr std::uint32_t CfSetPinFlagRecurse = 0x1;      // the folder and all below it
inline constexpr std::uint32_t CfSetPinFlagRecurseOnly = 0x2;  // all below, not the folder
inline constexpr std::uint32_t CfSetPinFlagRecurseStopOnError = 0x4;

inline constexpr CfInSyncState CfInSyncStateNotInSync = 0;
inline constexpr CfInSyncState CfInSyncStateInSync = 1;

inline constexpr CfPinState CfPinStateUnspecified = 0;
inline constexpr CfPinState CfPinStatePinned = 1;
inline constexpr CfPinState CfPinStateUnpinned = 2;
inline constexpr CfPinState CfPinStateExcluded = 3;
inline constexpr CfPinState CfPinStateInherit = 4;

inline constexpr CfCallbackType CfCallbackTypeFetchData = 0;
inline constexpr CfCallbackType CfCallbackTypeCancelFetchData = 2;
inline constexpr CfCallbackType CfCallbackTypeNotifyRename = 11;
inline constexpr CfCallbackType CfCallbackTypeNotifyRenameCompletion = 12;
inline constexpr CfCallbackType CfCallbackTypeNone = 0xFFFFFFFF;

inline constexpr CfOperationType CfOperationTypeTransferData = 0;
inline constexpr CfOperationType CfOperationTypeAckRename = 7;

inline constexpr CfCallbackRenameFlags CfCallbackRenameFlagIsDirectory = 0x1;
inline constexpr CfCallbackRenameFlags CfCallbackRenameFlagSourceInScope = 0x2;
inline constexpr CfCallbackRenameFlags CfCallbackRenameFlagTargetInScope = 0x4;

inline constexpr FileAttribute FileAttributeReadOnly = 0x1;
inline constexpr FileAttribute FileAttributeHidden = 0x2;
inline constexpr FileAttribute FileAttributeDirectory = 0x10;
inline constexpr FileAttribute FileAttributeArchive = 0x20;
inline constexpr FileAttribute FileAttributeNormal = 0x80;

inline constexpr NtStatus StatusSuccess = 0;
inline constexpr NtStatus StatusUnsuccessful = 0xC0000001;
inline constexpr NtStatus StatusAccessDenied = 0xC0000022;
inline constexpr NtStatus StatusCancelled = 0xC0000120;

// ---- Errors ------------------------------------------------------------------------------

// A failure code of the Cloud Files API (or a Win32 error as an HRESULT) as an error value.
// Err() gives the one process-wide error of the code, so errorx::Is(err, code.Err()), or
// code.Is(err), finds it through any number of wraps. Its text is "nt_status (0x80070178 : not
// a cloud file)", with a suffix for four well-known codes only.
class HRESULT {
 public:
  constexpr explicit HRESULT(std::uintptr_t code) : code_(code) {}

  [[nodiscard]] constexpr std::uintptr_t Code() const { return code_; }
  [[nodiscard]] std::string Text() const;
  [[nodiscard]] errorx::Error Err() const;
  // True when err is this code or wraps it at any depth.
  [[nodiscard]] bool Is(const errorx::Error& err) const;
  // The outermost HRESULT that err is or wraps, if any.
  [[nodiscard]] static std::optional<HRESULT> From(const errorx::Error& err);

  friend constexpr bool operator==(HRESULT a, HRESULT b) { return a.code_ == b.code_; }

 private:
  std::uintptr_t code_;
};

inline constexpr HRESULT ErrFileNotFound{0x80070002};
inline constexpr HRESULT ErrPathNotFound{0x80070003};
inline constexpr HRESULT ErrAccessDenied{0x80070005};
inline constexpr HRESULT ErrSharingViolation{0x80070020};
inline constexpr HRESULT ErrInvalidArgument{0x80070057};
inline constexpr HRESULT ErrAlreadyExists{0x800700B7};
inline constexpr HRESULT ErrProcNotFound{0x8007007F};
inline constexpr HRESULT ErrModNotFound{0x8007007E};
inline constexpr HRESULT ErrCloudProviderNotRunning{0x8007016A};
inline constexpr HRESULT ErrCloudMetadataCorrupt{0x8007016B};
inline constexpr HRESULT ErrNotACloudFile{0x80070178};
inline constexpr HRESULT ErrCloudAlreadyConnected{0x8007017A};
inline constexpr HRESULT ErrCloudInvalidRequest{0x8007017C};
inline constexpr HRESULT ErrCloudUnsuccessful{0x80070185};
inline constexpr HRESULT ErrCloudNotUnderSyncRoot{0x80070186};
inline constexpr HRESULT ErrCloudRequestCanceled{0x8007018E};
inline constexpr HRESULT ErrCloudRequestTimeout{0x800701AA};
inline constexpr HRESULT ErrFail{0x80004005};

// ---- Program-side records ----------------------------------------------------------------

struct FileBasicInfo {
  TimePoint CreationTime;
  TimePoint LastAccessTime;
  TimePoint LastWriteTime;
  TimePoint ChangeTime;
  FileAttribute FileAttributes = 0;
};

struct CfFsMetadata {
  FileBasicInfo BasicInfo;
  std::int64_t FileSize = 0;
};

struct CfPlaceholderCreateInfo {
  std::string RelativeFileName;
  CfFsMetadata FsMetadata;
  Bytes FileIdentity;  // may be empty
  CfPlaceholderCreateFlag Flags = 0;
  // The pin state the placeholder starts with where the layer finishes new placeholders
  // itself (kCreateFinishesPlaceholders); Windows' call has no such field and ignores it.
  CfPinState PinState = CfPinStateUnspecified;
  std::int32_t Result = 0;     // out
  std::int64_t CreateUsn = 0;  // out
};
using CfPlaceholderCreateInfos = std::vector<CfPlaceholderCreateInfo>;

struct CfPlaceholderStandardInfo {
  std::int64_t OnDiskDataSize = 0;
  std::int64_t ValidatedDataSize = 0;
  std::int64_t ModifiedDataSize = 0;
  std::int64_t PropertiesSize = 0;
  CfPinState PinState = 0;
  CfInSyncState InSyncState = 0;
  std::int64_t FileId = 0;
  std::int64_t SyncRootFileId = 0;
  Bytes FileIdentity;  // empty when the placeholder has none
};

struct Guid {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::array<std::uint8_t, 8> Data4{};
};

struct CfSyncRegistration {
  std::string ProviderName;
  std::string ProviderVersion;
  std::optional<Bytes> SyncRootIdentity;
  std::optional<Bytes> FileIdentity;
  Guid ProviderId;
};

// The native layout itself (24 bytes); the binding stamps structSize.
struct CfSyncPolicies {
  std::uint32_t structSize = 0;
  struct {
    CfHydrationPolicyPrimary Primary = 0;
    CfHydrationPolicyModifier Modifier = 0;
  } Hydration;
  struct {
    CfPopulationPolicyPrimary Primary = 0;
    CfPopulationPolicyModifier Modifier = 0;
  } Population;
  CfInSyncPolicy InSync = 0;
  CfHardLinkPolicy HardLink = 0;
  CfPlaceholderManagementPolicy PlaceholderManagement = 0;
};

struct CorrelationVector {
  RtlCorrelationVectorVersion Version = 0;
  std::array<std::uint8_t, 129> Vector{};
};

struct CfProcessInfo {
  std::uint32_t ProcessId = 0;
  std::string ImagePath;
  std::string PackageName;
  std::string ApplicationId;
  std::string CommandLine;
  std::uint32_t SessionId = 0;
};

struct CfCallbackInfo {
  CfConnectionKey ConnectionKey;
  void* CallbackContext = nullptr;
  std::string VolumeGuidName;
  std::string VolumeDosName;  // empty on Linux
  std::uint32_t VolumeSerialNumber = 0;
  std::int64_t SyncRootFileId = 0;
  Bytes SyncRootIdentity;
  std::int64_t FileId = 0;
  std::int64_t FileSize = 0;
  Bytes FileIdentity;
  std::string NormalizedPath;  // below the volume on Windows; the absolute path on Linux
  CfTransferKey TransferKey = 0;
  std::uint8_t PriorityHint = 0;
  // A copy owned with the record; null when the platform gave none. Keep this pointer alive
  // for as long as a CfOperationInfo refers to the vector.
  std::shared_ptr<cfapi::CorrelationVector> CorrelationVector;
  std::optional<CfProcessInfo> ProcessInfo;
  CfRequestKey RequestKey = 0;
};

struct CfCallbackParametersFetchData {
  CfCallbackFetchDataFlags Flags = 0;
  std::int64_t RequiredFileOffset = 0;
  std::int64_t RequiredLength = 0;
  std::int64_t OptionalFileOffset = 0;
  std::int64_t OptionalLength = 0;
  TimePoint LastDehydrationTime;
  CfCallbackDehydrationReason LastDehydrationReason = 0;
};

// The native layout, read in place: valid only until the handler returns.
struct CfCallbackParametersCancel {
  std::uint32_t paramSize = 0;
  std::uint32_t alignment1 = 0;
  CfCallbackCancelFlags Flags = 0;
  std::uint32_t alignment2 = 0;
  std::int64_t FileOffset = 0;
  std::int64_t Length = 0;
};

struct CfCallbackParametersNotifyRename {
  CfCallbackRenameFlags Flags = 0;
  std::string TargetPath;
};

struct CfCallbackParametersNotifyRenameCompletion {
  CfCallbackRenameCompletionFlags Flags = 0;
  std::string SourcePath;
};

// Each handler gets the callback information and the parameters of its kind; either may be
// null. Unset handlers are not registered.
struct CfCallbackRegistration {
  std::function<void(const CfCallbackInfo*, const CfCallbackParametersCancel*)> CancelFetchData;
  std::function<void(const CfCallbackInfo*, const CfCallbackParametersFetchData*)> FetchData;
  std::function<void(const CfCallbackInfo*, const CfCallbackParametersNotifyRename*)> NotifyRename;
  std::function<void(const CfCallbackInfo*, const CfCallbackParametersNotifyRenameCompletion*)>
      NotifyRenameCompletion;
};

// Never filled by this system; declared for the shape of CfOperationInfo.
struct CfSyncStatus {
  std::uint32_t structSize = 0;
  std::uint32_t Code = 0;
  std::uint32_t DescriptionOffset = 0;
  std::uint32_t DescriptionLength = 0;
  std::uint32_t DeviceIdOffset = 0;
  std::uint32_t DeviceIdLength = 0;
};

// Native layouts passed by reference to CfExecuteTransferData / CfExecuteNotifyRename; the
// binding stamps structSize, opType and paramSize.
struct CfOperationInfo {
  std::uint32_t structSize = 0;
  CfOperationType opType = 0;
  CfConnectionKey ConnectionKey;
  CfTransferKey TransferKey = 0;
  const cfapi::CorrelationVector* CorrelationVector = nullptr;
  const CfSyncStatus* SyncStatus = nullptr;
  CfRequestKey RequestKey = 0;
};

struct CfOperationParametersTransferData {
  std::uint32_t paramSize = 0;
  std::uint32_t alignment = 0;
  CfOperationTransferDataFlags Flags = 0;
  NtStatus CompletionStatus = 0;
  const void* Buffer = nullptr;
  std::int64_t Offset = 0;
  std::int64_t Length = 0;
};

struct CfOperationParametersNotifyRename {
  std::uint32_t paramSize = 0;
  std::uint32_t alignment = 0;
  CfOperationAckRenameFlags Flags = 0;
  NtStatus CompletionStatus = 0;
};

// The asynchronous form of hydration, which this system never asks for.
struct Overlapped {
  std::uintptr_t* Internal = nullptr;
  std::uintptr_t* InternalHigh = nullptr;
  void* Pointer = nullptr;
  Handle HEvent = nullptr;
};

// ---- Handles -----------------------------------------------------------------------------

// An ordinary handle from OpenFileForCfGetPlaceholderInfo; closed by Close or the destructor.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(Handle h) : h_(h) {}
  FileHandle(FileHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { Close(); }

  [[nodiscard]] Handle Get() const { return h_; }
  void Close();

 private:
  Handle h_ = nullptr;
};

// A handle from CfOpenFileWithOplock; Close (or the destructor) calls CfCloseHandle and
// ignores its result.
class CfProtectedHandle {
 public:
  CfProtectedHandle() = default;
  explicit CfProtectedHandle(Handle h) : h_(h) {}
  CfProtectedHandle(CfProtectedHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  CfProtectedHandle& operator=(CfProtectedHandle&& o) noexcept;
  CfProtectedHandle(const CfProtectedHandle&) = delete;
  CfProtectedHandle& operator=(const CfProtectedHandle&) = delete;
  ~CfProtectedHandle() { Close(); }

  [[nodiscard]] Handle Get() const { return h_; }
  void Close();

 private:
  Handle h_ = nullptr;
};

// ---- Operations --------------------------------------------------------------------------

errorx::Error CfRegisterSyncRoot(std::string_view path, std::uint32_t flags,
                                 const CfSyncRegistration& registration,
                                 const CfSyncPolicies& policies);

errorx::Result<CfConnectionKey> CfConnectSyncRoot(std::string_view path,
                                                  const CfCallbackRegistration& callbacks,
                                                  void* callbackContext, std::uint32_t flags);

// Whether other programs' reads of a connected root's placeholders are served on demand.
// Always on Windows. On Linux it needs the kernel's pre-content access events (Linux 6.14,
// a file system that supports them, CAP_SYS_ADMIN); without them the connection still works,
// Reason says why, and the layer never lets a placeholder without its data be seen: files are
// hydrated as they are created and never dehydrated.
struct OnDemandStatus {
  bool Available = false;
  std::string Reason;
};
OnDemandStatus CfOnDemandStatus(CfConnectionKey key);

// Returns once no callback of the connection is running any more.
errorx::Error CfDisconnectSyncRoot(CfConnectionKey key);

// The number of entries processed is returned beside a failure too; each entry's Result and
// CreateUsn are written back.
struct CreatePlaceholdersResult {
  std::uint32_t Processed = 0;
  errorx::Error Err;
};
CreatePlaceholdersResult CfCreatePlaceholders(std::string_view baseFolder,
                                              CfPlaceholderCreateInfos& entries,
                                              std::uint32_t flags);

// Whether CfCreatePlaceholders finishes a new placeholder itself: it starts with its entry's
// PinState, as if CfSetPinState had set it (a file so set reads as written once it has its
// name, unless it is empty and made in sync: then nothing is left to bring in line with the
// state), and an empty file has all its data, so nothing opens it to hydrate it. True on Linux,
// where both go into the placeholder's record as it is made; false on Windows, where the pin
// state is set and an empty file hydrated through an open of the new item afterwards.
extern const bool kCreateFinishesPlaceholders;

// The identity stored is the UTF-16 form of `identity` with its terminating zero.
errorx::Error CfConvertToPlaceholder(Handle handle, std::string_view identity, std::uint32_t flags);

struct CfFileRange {
  std::int64_t StartingOffset = 0;
  std::int64_t Length = 0;
};
errorx::Error CfUpdatePlaceholders(Handle handle, const CfFsMetadata* metadata,
                                   const Bytes& identity,
                                   const std::vector<CfFileRange>& dehydrateRanges,
                                   std::uint32_t flags);

errorx::Result<CfProtectedHandle> CfOpenFileWithOplock(std::string_view path, std::uint32_t flags);

// Closes a handle of CfOpenFileWithOplock; the result is ignored.
void CfCloseHandle(Handle handle);

// An ordinary handle on a file or folder; a missing item fails with ErrFileNotFound or
// ErrPathNotFound.
errorx::Result<FileHandle> OpenFileForCfGetPlaceholderInfo(std::string_view path);

// Fails with ErrNotACloudFile (wrapped) for anything that is not a placeholder.
errorx::Result<CfPlaceholderStandardInfo> CfGetPlaceholderInfo(Handle handle);

// The size of the file behind a handle of OpenFileForCfGetPlaceholderInfo (or
// FolderStates::OpenEntry); 0 for a folder.
errorx::Result<std::uint64_t> FileSize(Handle handle);

// A folder opened to read the in-sync state of its entries one after another, as a walk over
// the folder does: on Linux each entry is reached from the open folder (one open and one
// attribute read) instead of through its whole path and the placeholder's full record.
class FolderStates {
 public:
  // Fails like OpenFileForCfGetPlaceholderInfo, and when folder is no folder.
  static errorx::Result<FolderStates> Open(std::string_view folder);

  FolderStates(FolderStates&&) noexcept;
  FolderStates& operator=(FolderStates&&) noexcept;
  ~FolderStates();

  // The in-sync state of the entry `name` (one element of a path) of the folder, as
  // CfGetPlaceholderInfo reports it; ErrNotACloudFile (wrapped) for an item that is not a
  // placeholder, ErrFileNotFound when it is gone. Links and special files are refused.
  errorx::Result<CfInSyncState> InSyncState(std::string_view name) const;

  // The entry `name` opened as OpenFileForCfGetPlaceholderInfo opens its path, and failing
  // like it (links and special files refused). On Linux it is reached from the open folder,
  // and an entry that inherits its pin state takes the one the folder passes on, which is
  // looked up once for all entries opened through this object: a pin state of the folder (or
  // of one above it) that changes meanwhile shows through a FolderStates opened afterwards.
  errorx::Result<FileHandle> OpenEntry(std::string_view name) const;

 private:
  struct Native;
  explicit FolderStates(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

errorx::Error CfSetInSyncState(Handle handle, CfInSyncState state, std::uint32_t flags);
// With CfSetPinFlagRecurse (or RecurseOnly) on a folder the state is set on every placeholder
// below it too; without RecurseStopOnError a failure below is passed over and reported at the
// end. A file whose pin state changes is reported to directory watchers as written, as Windows
// reports the attribute change (its data and times stay as they are).
errorx::Error CfSetPinState(Handle handle, CfPinState state, std::uint32_t flags);

// Length -1 means up to the end of the file. Returns the Overlapped record when asynchronous.
errorx::Result<std::optional<Overlapped>> CfHydratePlaceholder(Handle handle, std::int64_t offset,
                                                               std::int64_t length,
                                                               std::uint32_t flags,
                                                               bool asynchronous);
errorx::Result<std::optional<Overlapped>> CfDehydratePlaceholder(Handle handle, std::int64_t offset,
                                                                 std::int64_t length,
                                                                 std::uint32_t flags,
                                                                 bool asynchronous);

errorx::Error CfExecuteTransferData(CfOperationInfo& op, CfOperationParametersTransferData& params);
errorx::Error CfExecuteNotifyRename(CfOperationInfo& op, CfOperationParametersNotifyRename& params);

errorx::Error CfReportProviderProgress(CfConnectionKey key, CfTransferKey transferKey,
                                       std::int64_t total, std::int64_t completed);

}  // namespace cfapi
