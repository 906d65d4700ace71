/*
 * Translates between the program's records and the library's native ones: UTF-8 to UTF-16 and
 * back, chrono time points to 100-nanosecond FILETIME ticks and back, and byte vectors to
 * pointer-and-length pairs. The encoders fill buffer objects whose native records point into
 * strings held by the same object, and into the caller's own identity bytes, so both must stay in
 * place until the library call returns. The decoders copy strings, byte blobs and the correlation
 * vector out of the native records. Any input string containing a zero byte is refused. Malformed
 * UTF-8 and unpaired surrogates become U+FFFD instead of failing.
 */
#include "x/windowsx/cfapi/codec.h"

#include <cstring>

#include "x/utf16x/utf16x.h"

namespace cfapi {

// Every string refused for a zero byte fails with this sentinel, which callers match with
// errorx::Is.
const errorx::Error ErrZeroByteInString = errorx::Sentinel("invalid argument");

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s[i], advancing i; malformed input yields U+FFFD for one byte.
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // A sequence cut off by the end of the input yields one replacement and moves on by one byte.
  if (i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, which is below min 0x80), values past U+10FFFF,
  // and encoded surrogates such as ED A0 80 (0xD800).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

Bytes CopyBytes(const void* p, std::uint32_t len) {
  // A null pointer or a zero length gives an empty vector, so an absent blob and an empty blob
  // decode the same way.
  if (p == nullptr || len == 0) return {};
  const auto* b = static_cast<const std::uint8_t*>(p);
  return Bytes(b, b + len);
}

native::GUID EncodeGuid(const Guid& g) {
  native::GUID out{};
  out.Data1 = g.Data1;
  out.Data2 = g.Data2;
  out.Data3 = g.Data3;
  // Data4 is copied as a whole array because its size is fixed by the native GUID.
  std::memcpy(out.Data4, g.Data4.data(), sizeof out.Data4);
  return out;
}

}  // namespace

errorx::Result<std::u16string> ToUtf16(std::string_view s) {
  // Checked before any decoding, so a refused string produces no partial output.
  if (s.find('\0') != std::string_view::npos) return errorx::Fail(ErrZeroByteInString);
  std::u16string out;
  // Each UTF-8 sequence yields at most as many UTF-16 units as it has bytes, so reserving s.size()
  // is enough.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = NextCodePoint(s, i);
    // Example: U+1F600 gives v = 0xF600, so the high unit is 0xD800+0x3D = 0xD83D and the low unit
    // is 0xDC00+0x200 = 0xDE00.
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string FromUtf16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    // Only a high surrogate followed directly by a low one is combined; any other surrogate
    // becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      utf16x::AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                                  (static_cast<char32_t>(s[i + 1]) - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      utf16x::AppendUtf8(out, kReplacement);
    } else {
      utf16x::AppendUtf8(out, c);
    }
  }
  return out;
}

std::string FromUtf16(const char16_t* s) {
  if (s == nullptr) return {};
  return FromUtf16(std::u16string_view(s));
}

// Example: "ab" gives (2+1)*2 = 6 bytes.
std::uint32_t Utf16SizeWithTerminator(const std::u16string& s) {
  return static_cast<std::uint32_t>((s.size() + 1) * sizeof(char16_t));
}

std::int64_t ToFiletime(TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Integer division truncates toward zero, so for times before 1970 a sub-tick remainder rounds
  // toward the epoch.
  return ns.count() / 100 + kFiletimeUnixEpoch;
}

TimePoint FromFiletime(std::int64_t ft) {
  // A time point holds nanoseconds in 64 bits (years 1677 to 2262); FILETIME values outside
  // that, such as 0 for "never", are clamped to its ends instead of overflowing.
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  constexpr std::int64_t kMaxTicks =
      std::chrono::duration_cast<Ticks>(TimePoint::duration::max()).count();
  constexpr std::int64_t kMinTicks =
      std::chrono::duration_cast<Ticks>(TimePoint::duration::min()).count();
  // The comparison is made on ft before subtracting, so the subtraction cannot go below the int64
  // range.
  if (ft < kMinTicks + kFiletimeUnixEpoch) return TimePoint::min();
  const std::int64_t ticks = ft - kFiletimeUnixEpoch;
  if (ticks > kMaxTicks) return TimePoint::max();
  // ticks is at most kMaxTicks here, so multiplying by 100 into nanoseconds still fits.
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(Ticks(ticks)));
}

errorx::Error DllEncode(const CfSyncRegistration& in, RegistrationBuffers& out) {
  auto name = ToUtf16(in.ProviderName);
  if (!name) return name.error();
  auto version = ToUtf16(in.ProviderVersion);
  if (!version) return version.error();
  out.name = std::move(*name);
  out.version = std::move(*version);
  // rec is reset, then pointed into out.name and out.version, so out cannot be moved or copied
  // before the library call without leaving those pointers behind.
  out.rec = native::CF_SYNC_REGISTRATION{};
  out.rec.StructSize = sizeof(native::CF_SYNC_REGISTRATION);
  out.rec.ProviderName = out.name.c_str();
  out.rec.ProviderVersion = out.version.c_str();
  // An absent identity leaves a null pointer and a length of zero. A present one points into the
  // caller's record, which therefore has to outlive the call.
  if (in.SyncRootIdentity) {
    out.rec.SyncRootIdentity = in.SyncRootIdentity->data();
    out.rec.SyncRootIdentityLength = static_cast<std::uint32_t>(in.SyncRootIdentity->size());
  }
  if (in.FileIdentity) {
    out.rec.FileIdentity = in.FileIdentity->data();
    out.rec.FileIdentityLength = static_cast<std::uint32_t>(in.FileIdentity->size());
  }
  out.rec.ProviderId = EncodeGuid(in.ProviderId);
  return {};
}

CfSyncPolicies DllEncode(const CfSyncPolicies& in) {
  // Only structSize changes; every policy field is copied as given.
  CfSyncPolicies out = in;
  out.structSize = sizeof(CfSyncPolicies);
  return out;
}

native::CF_FS_METADATA DllEncode(const CfFsMetadata& in) {
  native::CF_FS_METADATA out{};
  out.BasicInfo.CreationTime = ToFiletime(in.BasicInfo.CreationTime);
  out.BasicInfo.LastAccessTime = ToFiletime(in.BasicInfo.LastAccessTime);
  out.BasicInfo.LastWriteTime = ToFiletime(in.BasicInfo.LastWriteTime);
  out.BasicInfo.ChangeTime = ToFiletime(in.BasicInfo.ChangeTime);
  out.BasicInfo.FileAttributes = in.BasicInfo.FileAttributes;
  out.FileSize = in.FileSize;
  return out;
}

errorx::Error DllEncode(const CfPlaceholderCreateInfos& in, CreateInfoBuffers& out) {
  // Clearing first lets a buffer be reused. After a failure, out holds the entries encoded before
  // the bad name.
  out.names.clear();
  out.entries.clear();
  out.names.reserve(in.size());  // the entries point into these strings: no reallocation
  out.entries.reserve(in.size());
  for (const auto& e : in) {
    auto name = ToUtf16(e.RelativeFileName);
    if (!name) return name.error();
    out.names.push_back(std::move(*name));
    native::CF_PLACEHOLDER_CREATE_INFO n{};
    n.RelativeFileName = out.names.back().c_str();
    n.FsMetadata = DllEncode(e.FsMetadata);
    // An empty identity stays null with length zero; otherwise the entry points into the caller's
    // bytes.
    if (!e.FileIdentity.empty()) {
      n.FileIdentity = e.FileIdentity.data();
      n.FileIdentityLength = static_cast<std::uint32_t>(e.FileIdentity.size());
    }
    n.Flags = e.Flags;
    out.entries.push_back(n);
  }
  return {};
}

CfProcessInfo DllDecode(const native::CF_PROCESS_INFO& in) {
  CfProcessInfo out;
  out.ProcessId = in.ProcessId;
  out.ImagePath = FromUtf16(in.ImagePath);
  out.PackageName = FromUtf16(in.PackageName);
  out.ApplicationId = FromUtf16(in.ApplicationId);
  out.CommandLine = FromUtf16(in.CommandLine);
  out.SessionId = in.SessionId;
  return out;
}

CfCallbackInfo DllDecode(const native::CF_CALLBACK_INFO& in) {
  CfCallbackInfo out;
  out.ConnectionKey = in.ConnectionKey;
  out.CallbackContext = in.CallbackContext;
  out.VolumeGuidName = FromUtf16(in.VolumeGuidName);
  out.VolumeDosName = FromUtf16(in.VolumeDosName);
  out.VolumeSerialNumber = in.VolumeSerialNumber;
  out.SyncRootFileId = in.SyncRootFileId;
  out.SyncRootIdentity = CopyBytes(in.SyncRootIdentity, in.SyncRootIdentityLength);
  out.FileId = in.FileId;
  out.FileSize = in.FileSize;
  out.FileIdentity = CopyBytes(in.FileIdentity, in.FileIdentityLength);
  out.NormalizedPath = FromUtf16(in.NormalizedPath);
  out.TransferKey = in.TransferKey;
  out.PriorityHint = in.PriorityHint;
  // Optional native parts are decoded only when their pointers are set; otherwise the fields keep
  // their defaults.
  if (in.CorrelationVector != nullptr) {
    out.CorrelationVector = std::make_shared<CorrelationVector>(*in.CorrelationVector);
  }
  if (in.ProcessInfo != nullptr) out.ProcessInfo = DllDecode(*in.ProcessInfo);
  out.RequestKey = in.RequestKey;
  return out;
}

CfCallbackParametersFetchData DllDecode(const native::FetchDataParameters& in) {
  CfCallbackParametersFetchData out;
  out.Flags = in.Flags;
  out.RequiredFileOffset = in.RequiredFileOffset;
  out.RequiredLength = in.RequiredLength;
  out.OptionalFileOffset = in.OptionalFileOffset;
  out.OptionalLength = in.OptionalLength;
  out.LastDehydrationTime = FromFiletime(in.LastDehydrationTime);
  out.LastDehydrationReason = in.LastDehydrationReason;
  return out;
}

CfCallbackParametersNotifyRename DllDecodeRename(const native::RenameParameters& in) {
  return CfCallbackParametersNotifyRename{in.Flags, FromUtf16(in.Path)};
}

CfCallbackParametersNotifyRenameCompletion DllDecodeRenameCompletion(
    const native::RenameParameters& in) {
  return CfCallbackParametersNotifyRenameCompletion{in.Flags, FromUtf16(in.Path)};
}

CfPlaceholderStandardInfo DecodeStandardInfo(const std::uint8_t* buf, std::size_t size) {
  native::CF_PLACEHOLDER_STANDARD_INFO fixed{};
  // An empty answer may come without a buffer at all; it reads as all zero.
  if (buf == nullptr) size = 0;
  // Copies at most the fixed record; a shorter buffer leaves the remaining fields zero.
  if (size > 0) std::memcpy(&fixed, buf, std::min(size, sizeof fixed));
  CfPlaceholderStandardInfo out;
  out.OnDiskDataSize = fixed.OnDiskDataSize;
  out.ValidatedDataSize = fixed.ValidatedDataSize;
  out.ModifiedDataSize = fixed.ModifiedDataSize;
  out.PropertiesSize = fixed.PropertiesSize;
  out.PinState = fixed.PinState;
  out.InSyncState = fixed.InSyncState;
  out.FileId = fixed.FileId;
  out.SyncRootFileId = fixed.SyncRootFileId;
  // The identity starts right after the fixed part, and its length is limited to the bytes
  // actually there. For example, 10 bytes of room with FileIdentityLength 16 gives a 10-byte
  // identity.
  if (size > native::kStandardInfoFixedSize) {
    const std::size_t room = size - native::kStandardInfoFixedSize;
    const std::size_t len = std::min<std::size_t>(fixed.FileIdentityLength, room);
    const std::uint8_t* id = buf + native::kStandardInfoFixedSize;
    out.FileIdentity.assign(id, id + len);
  }
  return out;
}

void StampTransferData(CfOperationInfo& op, CfOperationParametersTransferData& params) {
  // Fills in only the headers the library checks; every other field of op and params is left as
  // the caller set it.
  op.structSize = sizeof(CfOperationInfo);
  op.opType = CfOperationTypeTransferData;
  params.paramSize = sizeof(CfOperationParametersTransferData);
}

void StampNotifyRename(CfOperationInfo& op, CfOperationParametersNotifyRename& params) {
  op.structSize = sizeof(CfOperationInfo);
  op.opType = CfOperationTypeAckRename;
  params.paramSize = sizeof(CfOperationParametersNotifyRename);
}

}  // namespace cfapi
