// Conversions between the program's records and the native Cloud Files records: UTF-8 and
// zero-terminated UTF-16, time points and FILETIME, and one encoder (DllEncode) per record that
// crosses into the library and one decoder (DllDecode) per record that comes back. Encoded
// records point into buffers owned by their holder, which must outlive the native call.
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "x/errorx/errorx.h"
#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/cfapi/native.h"

namespace cfapi {

// The error of converting a string that holds a zero byte.
extern const errorx::Error ErrZeroByteInString;

// UTF-8 to UTF-16 (without terminator; c_str() gives the terminated form). Invalid UTF-8
// becomes U+FFFD; a zero byte is refused.
errorx::Result<std::u16string> ToUtf16(std::string_view s);
// Zero-terminated UTF-16 to UTF-8; null gives "". Unpaired surrogates become U+FFFD.
std::string FromUtf16(const char16_t* s);
std::string FromUtf16(std::u16string_view s);

// Byte size of the UTF-16 form of s including the terminating zero.
std::uint32_t Utf16SizeWithTerminator(const std::u16string& s);

// 100-nanosecond intervals since 1601-01-01 UTC.
inline constexpr std::int64_t kFiletimeUnixEpoch = 116444736000000000;
std::int64_t ToFiletime(TimePoint t);
TimePoint FromFiletime(std::int64_t ft);

struct RegistrationBuffers {
  std::u16string name;
  std::u16string version;
  native::CF_SYNC_REGISTRATION rec{};
};
errorx::Error DllEncode(const CfSyncRegistration& in, RegistrationBuffers& out);
CfSyncPolicies DllEncode(const CfSyncPolicies& in);
native::CF_FS_METADATA DllEncode(const CfFsMetadata& in);

struct CreateInfoBuffers {
  std::vector<std::u16string> names;
  std::vector<native::CF_PLACEHOLDER_CREATE_INFO> entries;
};
errorx::Error DllEncode(const CfPlaceholderCreateInfos& in, CreateInfoBuffers& out);

CfCallbackInfo DllDecode(const native::CF_CALLBACK_INFO& in);
CfProcessInfo DllDecode(const native::CF_PROCESS_INFO& in);
CfCallbackParametersFetchData DllDecode(const native::FetchDataParameters& in);
CfCallbackParametersNotifyRename DllDecodeRename(const native::RenameParameters& in);
CfCallbackParametersNotifyRenameCompletion DllDecodeRenameCompletion(
    const native::RenameParameters& in);

// The standard placeholder information in a receive buffer of `size` bytes; the identity
// length is clipped to what the buffer holds.
CfPlaceholderStandardInfo DecodeStandardInfo(const std::uint8_t* buf, std::size_t size);

// Stamps structSize/opType/paramSize before CfExecute.
void StampTransferData(CfOperationInfo& op, CfOperationParametersTransferData& params);
void StampNotifyRename(CfOperationInfo& op, CfOperationParametersNotifyRename& params);

}  // namespace cfapi
