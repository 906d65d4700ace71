// The native records of the Cloud Files API as this binding lays them out (64-bit Windows):
// strings are zero-terminated UTF-16, times are FILETIME values, LARGE_INTEGER is a signed
// 64-bit integer. Each record's size and the offsets that matter are checked at compile time.
// Portable, so that the encoders and decoders can be built and tested on every platform.
#pragma once

#include <cstddef>
#include <cstdint>

#include "x/windowsx/cfapi/cfapi.h"

#if defined(_WIN32)
#define CFAPI_NATIVE_CALL __stdcall
#else
#define CFAPI_NATIVE_CALL
#endif

namespace cfapi::native {

static_assert(sizeof(void*) == 8, "the native layouts are those of 64-bit Windows");

using Wide = const char16_t*;

struct FILE_BASIC_INFO {
  std::int64_t CreationTime;
  std::int64_t LastAccessTime;
  std::int64_t LastWriteTime;
  std::int64_t ChangeTime;
  std::uint32_t FileAttributes;
};
static_assert(sizeof(FILE_BASIC_INFO) == 40);

struct CF_FS_METADATA {
  FILE_BASIC_INFO BasicInfo;
  std::int64_t FileSize;
};
static_assert(sizeof(CF_FS_METADATA) == 40 + 8);

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

struct CF_SYNC_REGISTRATION {
  std::uint32_t StructSize;
  Wide ProviderName;
  Wide ProviderVersion;
  const void* SyncRootIdentity;
  std::uint32_t SyncRootIdentityLength;
  const void* FileIdentity;
  std::uint32_t FileIdentityLength;
  GUID ProviderId;
};
static_assert(sizeof(CF_SYNC_REGISTRATION) == 72);

static_assert(sizeof(CfSyncPolicies) == 24);

struct CF_PROCESS_INFO;
struct CF_CALLBACK_INFO;
struct CF_CALLBACK_PARAMETERS;
using CF_CALLBACK = void(CFAPI_NATIVE_CALL*)(const CF_CALLBACK_INFO*,
                                             const CF_CALLBACK_PARAMETERS*);

struct CF_CALLBACK_REGISTRATION {
  std::uint32_t Type;
  CF_CALLBACK Callback;
};
static_assert(sizeof(CF_CALLBACK_REGISTRATION) == 16);

struct CF_PLACEHOLDER_CREATE_INFO {
  Wide RelativeFileName;
  CF_FS_METADATA FsMetadata;
  const void* FileIdentity;
  std::uint32_t FileIdentityLength;
  std::uint32_t Flags;
  std::int32_t Result;
  std::int64_t CreateUsn;
};
static_assert(sizeof(CF_PLACEHOLDER_CREATE_INFO) == 88);

// CF_PLACEHOLDER_STANDARD_INFO: a 60-byte fixed part followed by the identity bytes; the
// fixed record with its first identity byte rounds up to 64.
struct CF_PLACEHOLDER_STANDARD_INFO {
  std::int64_t OnDiskDataSize;
  std::int64_t ValidatedDataSize;
  std::int64_t ModifiedDataSize;
  std::int64_t PropertiesSize;
  std::uint32_t PinState;
  std::uint32_t InSyncState;
  std::int64_t FileId;
  std::int64_t SyncRootFileId;
  std::uint32_t FileIdentityLength;
  std::uint8_t FileIdentity[1];
};
inline constexpr std::size_t kStandardInfoFixedSize = 60;
inline constexpr std::size_t kStandardInfoRecordSize = 64;
inline constexpr std::size_t kMaxFileIdentity = 4096;
static_assert(offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity) == kStandardInfoFixedSize);
static_assert(sizeof(CF_PLACEHOLDER_STANDARD_INFO) == kStandardInfoRecordSize);

struct CF_PROCESS_INFO {
  std::uint32_t StructSize;
  std::uint32_t ProcessId;
  Wide ImagePath;
  Wide PackageName;
  Wide ApplicationId;
  Wide CommandLine;
  std::uint32_t SessionId;
};
static_assert(sizeof(CF_PROCESS_INFO) == 48);

struct CF_CALLBACK_INFO {
  std::uint32_t StructSize;
  CfConnectionKey ConnectionKey;
  void* CallbackContext;
  Wide VolumeGuidName;
  Wide VolumeDosName;
  std::uint32_t VolumeSerialNumber;
  std::int64_t SyncRootFileId;
  const void* SyncRootIdentity;
  std::uint32_t SyncRootIdentityLength;
  std::int64_t FileId;
  std::int64_t FileSize;
  const void* FileIdentity;
  std::uint32_t FileIdentityLength;
  Wide NormalizedPath;
  std::int64_t TransferKey;
  std::uint8_t PriorityHint;
  const cfapi::CorrelationVector* CorrelationVector;
  const CF_PROCESS_INFO* ProcessInfo;
  std::int64_t RequestKey;
};
static_assert(offsetof(CF_CALLBACK_INFO, NormalizedPath) == 104);
static_assert(offsetof(CF_CALLBACK_INFO, RequestKey) == 144);

static_assert(sizeof(CorrelationVector) == 130);

// CF_CALLBACK_PARAMETERS: ParamSize, then a union that starts at offset 8. One flat record per
// kind of callback.
struct FetchDataParameters {
  std::uint32_t ParamSize;
  std::uint32_t alignment;
  std::uint32_t Flags;
  std::int64_t RequiredFileOffset;
  std::int64_t RequiredLength;
  std::int64_t OptionalFileOffset;
  std::int64_t OptionalLength;
  std::int64_t LastDehydrationTime;
  std::uint32_t LastDehydrationReason;
};
static_assert(offsetof(FetchDataParameters, RequiredFileOffset) == 16);
static_assert(offsetof(FetchDataParameters, LastDehydrationReason) == 56);

struct RenameParameters {
  std::uint32_t ParamSize;
  std::uint32_t alignment;
  std::uint32_t Flags;
  Wide Path;  // TargetPath, or SourcePath for the completion
};
static_assert(offsetof(RenameParameters, Path) == 16);

static_assert(offsetof(CfCallbackParametersCancel, Flags) == 8);
static_assert(offsetof(CfCallbackParametersCancel, FileOffset) == 16);
static_assert(sizeof(CfCallbackParametersCancel) == 32);

static_assert(sizeof(CfOperationInfo) == 48);
static_assert(offsetof(CfOperationInfo, RequestKey) == 40);
static_assert(sizeof(CfOperationParametersTransferData) == 40);
static_assert(offsetof(CfOperationParametersTransferData, Buffer) == 16);
static_assert(sizeof(CfOperationParametersNotifyRename) == 16);
static_assert(sizeof(CfSyncStatus) == 24);

inline constexpr std::uint32_t kPlaceholderInfoStandard = 1;

}  // namespace cfapi::native
