// The binding to cldapi.dll: each operation encodes the program's records, calls the entry
// point and wraps a failure code in a message that names the call. The library is loaded by
// name on the first call of any entry point and each entry point is looked up on its own first
// call; a missing library or entry point is the operation's error.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "x/utf16x/utf16x.h"
#include "x/windowsx/cfapi/callbacks.h"
#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/cfapi/codec.h"
#include "x/windowsx/cfapi/native.h"

namespace cfapi {
namespace {

using NativeResult = long;  // the platform's HRESULT
using native::Wide;

// These two records reach the entry points unchanged, with no encoding step, so the build stops if
// their sizes drift from 16 and 8 bytes.
static_assert(sizeof(CfFileRange) == 16);
static_assert(sizeof(CfConnectionKey) == 8);

// Reinterprets the signed result's bits as unsigned, so a failure such as 0x8007000E keeps its
// exact code inside the error.
HRESULT Code(NativeResult hr) {
  return HRESULT(static_cast<std::uint32_t>(hr));
}

// Puts the thread's last Win32 error into the HRESULT form by keeping its low 16 bits under
// 0x8007; for example, error 2 becomes 0x80070002. If a call failed without setting an error, the
// result is still a failure code (0x80004005), so it never reads as success.
HRESULT LastError() {
  const DWORD e = ::GetLastError();
  return HRESULT(e == 0 ? 0x80004005u : (0x80070000u | (e & 0xFFFFu)));
}

// Only views the string's UTF-16 buffer as the library's wide-string type, so the pointer lives
// only as long as s. Callers therefore write U(*p) directly inside the call while the Result that
// holds p is still alive.
Wide U(const std::wstring& s) {
  return reinterpret_cast<Wide>(s.c_str());
}

// A path for the library's entry points, which may meet paths deeper than MAX_PATH below a sync
// root: refused like any string the codec refuses (a zero byte), then in its plain form while it
// and the `inside` units of the names the call makes below it fit MAX_PATH, in the long form past
// that, where the plain one cannot work.
errorx::Result<std::wstring> LibraryPath(std::string_view path, std::size_t inside = 0) {
  // ToUtf16 fails only on a zero byte, so this line is the zero-byte check; its converted text is
  // thrown away and utf16x widens the path again.
  if (auto p = ToUtf16(path); !p) return errorx::Fail(p.error());
  return utf16x::WidenPathPastMaxPath(path, inside);
}

// A path for the system's own file calls, which take the long form of any path.
errorx::Result<std::wstring> FilePath(std::string_view path) {
  if (auto p = ToUtf16(path); !p) return errorx::Fail(p.error());
  return utf16x::WidenPath(path);
}

// Shared by every Proc. It is null until the first successful load and is then set once; nothing
// here clears it or frees it.
std::atomic<HMODULE> gLibrary{nullptr};

// Once the library is loaded, a call costs one acquire load. A failed load is not cached, so the
// next call tries again.
errorx::Result<HMODULE> Library() {
  HMODULE lib = gLibrary.load(std::memory_order_acquire);
  if (lib != nullptr) return lib;
  lib = ::LoadLibraryW(L"cldapi.dll");
  if (lib == nullptr) return errorx::Fail(LastError().Err());
  HMODULE expected = nullptr;
  // When two threads load at once, each holds its own reference. The first handle stored wins, and
  // the loser gives back its extra reference, so this code keeps one reference to the module.
  if (!gLibrary.compare_exchange_strong(expected, lib)) {
    ::FreeLibrary(lib);  // another thread won; its handle stays
    lib = expected;
  }
  return lib;
}

// One entry point, resolved on its own first call.
template <class Fn>
class Proc {
 public:
  explicit constexpr Proc(const char* name) : name_(name) {}

  // The first resolution is not serialized: threads racing on it may each look up the name and
  // each store the address it got. A failed lookup leaves ptr_ null, so the next call tries again.
  errorx::Result<Fn> Get() {
    FARPROC f = ptr_.load(std::memory_order_acquire);
    if (f == nullptr) {
      auto lib = Library();
      if (!lib) return errorx::Fail(lib.error());
      f = ::GetProcAddress(*lib, name_);
      if (f == nullptr) return errorx::Fail(LastError().Err());
      ptr_.store(f, std::memory_order_release);
    }
    // Converts through a plain function pointer type on the way from FARPROC to Fn, rather than
    // casting directly between two unrelated function pointer types.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(f));
  }

 private:
  // Must outlive the Proc; every instance below is given a string literal.
  const char* name_;
  // Null means not resolved yet. The store uses release so that another thread's acquire load sees
  // a complete address.
  std::atomic<FARPROC> ptr_{nullptr};
};

using FnRegister = NativeResult(WINAPI*)(Wide, const native::CF_SYNC_REGISTRATION*,
                                         const CfSyncPolicies*, std::uint32_t);
using FnConnect = NativeResult(WINAPI*)(Wide, const native::CF_CALLBACK_REGISTRATION*, const void*,
                                        std::uint32_t, CfConnectionKey*);
using FnDisconnect = NativeResult(WINAPI*)(CfConnectionKey);
using FnCreate = NativeResult(WINAPI*)(Wide, native::CF_PLACEHOLDER_CREATE_INFO*, DWORD,
                                       std::uint32_t, DWORD*);
using FnConvert = NativeResult(WINAPI*)(HANDLE, const void*, DWORD, std::uint32_t, LONGLONG*,
                                        OVERLAPPED*);
using FnUpdate = NativeResult(WINAPI*)(HANDLE, const native::CF_FS_METADATA*, const void*, DWORD,
                                       const CfFileRange*, DWORD, std::uint32_t, LONGLONG*,
                                       OVERLAPPED*);
using FnOpen = NativeResult(WINAPI*)(Wide, std::uint32_t, HANDLE*);
using FnClose = void(WINAPI*)(HANDLE);
using FnGetInfo = NativeResult(WINAPI*)(HANDLE, std::uint32_t, void*, DWORD, DWORD*);
using FnSetInSync = NativeResult(WINAPI*)(HANDLE, std::uint32_t, std::uint32_t, LONGLONG*);
using FnSetPin = NativeResult(WINAPI*)(HANDLE, std::uint32_t, std::uint32_t, OVERLAPPED*);
using FnHydrate = NativeResult(WINAPI*)(HANDLE, LONGLONG, LONGLONG, std::uint32_t, OVERLAPPED*);
using FnExecute = NativeResult(WINAPI*)(const CfOperationInfo*, void*);
using FnReport = NativeResult(WINAPI*)(CfConnectionKey, LONGLONG, LONGLONG, LONGLONG);

// Each entry point is resolved on its own. On a system where the library lacks one name, only the
// operation that needs that name fails.
Proc<FnRegister> pRegister("CfRegisterSyncRoot");
Proc<FnConnect> pConnect("CfConnectSyncRoot");
Proc<FnDisconnect> pDisconnect("CfDisconnectSyncRoot");
Proc<FnCreate> pCreate("CfCreatePlaceholders");
Proc<FnConvert> pConvert("CfConvertToPlaceholder");
Proc<FnUpdate> pUpdate("CfUpdatePlaceholder");
Proc<FnOpen> pOpen("CfOpenFileWithOplock");
Proc<FnClose> pClose("CfCloseHandle");
Proc<FnGetInfo> pGetInfo("CfGetPlaceholderInfo");
Proc<FnSetInSync> pSetInSync("CfSetInSyncState");
Proc<FnSetPin> pSetPin("CfSetPinState");
Proc<FnHydrate> pHydrate("CfHydratePlaceholder");
// Dehydration shares FnHydrate because both calls take a handle, an offset, a length, flags and an
// OVERLAPPED.
Proc<FnHydrate> pDehydrate("CfDehydratePlaceholder");
Proc<FnExecute> pExecute("CfExecute");
Proc<FnReport> pReport("CfReportProviderProgress");

// Calls the entry point; a missing one or a failure code becomes msg wrapping the code.
template <class Fn, class... Args>
errorx::Error Call(Proc<Fn>& proc, std::string_view msg, Args... args) {
  auto fn = proc.Get();
  if (!fn) return errorx::Wrap(msg, fn.error());
  // Each argument is passed on as the type the caller gave it, so callers cast pointers and nulls
  // to the entry point's parameter types.
  const NativeResult hr = (*fn)(args...);
  // Any nonzero result counts as a failure, positive values included. A missing entry point gives
  // the same msg, wrapping LastError's code instead of the library's.
  if (hr != 0) return errorx::Wrap(msg, Code(hr).Err());
  return {};
}

// Connection key -> callback slot, for releasing the slot at the disconnection.
std::mutex gKeysMu;
// An entry is added only after a successful connect and removed at disconnect. A key that was
// never connected, or is disconnected twice, finds no entry and releases nothing.
std::unordered_map<std::int64_t, std::size_t> gSlotOfKey;  // guarded by gKeysMu

}  // namespace

void FileHandle::Close() {
  if (h_ != nullptr) {
    ::CloseHandle(h_);
    // Clearing h_ makes a second Close do nothing.
    h_ = nullptr;
  }
}

errorx::Error CfRegisterSyncRoot(std::string_view path, std::uint32_t flags,
                                 const CfSyncRegistration& registration,
                                 const CfSyncPolicies& policies) {
  // The path is checked before the registration is encoded, so a zero byte in the path is reported
  // first.
  auto p = LibraryPath(path);
  if (!p) return p.error();
  // reg owns the UTF-16 strings that reg.rec points into, so it has to stay alive until the
  // library call returns.
  RegistrationBuffers reg;
  if (auto err = DllEncode(registration, reg)) return err;
  const CfSyncPolicies pol = DllEncode(policies);
  return Call(pRegister, "Error CfRegisterSyncRoot result %w", U(*p),
              static_cast<const native::CF_SYNC_REGISTRATION*>(&reg.rec),
              static_cast<const CfSyncPolicies*>(&pol), flags);
}

errorx::Result<CfConnectionKey> CfConnectSyncRoot(std::string_view path,
                                                  const CfCallbackRegistration& callbacks,
                                                  void* callbackContext, std::uint32_t flags) {
  constexpr std::string_view kMsg = "Error CfConnectSyncRoot result %w";
  auto p = LibraryPath(path);
  if (!p) return errorx::Fail(p.error());
  // The slot is claimed before connecting because the callback table passed to the library is
  // built from it.
  const auto slot = ClaimSlot(callbacks);
  if (!slot) return errorx::Fail(errorx::Wrap(kMsg, HRESULT(0x8007000E).Err()));  // out of memory
  const auto table = CallbackTable(callbacks, *slot);
  CfConnectionKey key;
  if (auto err = Call(pConnect, kMsg, U(*p),
                      static_cast<const native::CF_CALLBACK_REGISTRATION*>(table.data()),
                      static_cast<const void*>(callbackContext), flags, &key)) {
    // Releasing the slot on every connect failure keeps failed attempts from using up slots.
    ReleaseSlot(*slot);
    return errorx::Fail(err);
  }
  {
    std::lock_guard lock(gKeysMu);
    // Recorded only after the library accepts the connection. If a key value comes back that is
    // already present, operator[] overwrites its slot.
    gSlotOfKey[key.Internal] = *slot;
  }
  return key;
}

// Reports that reads are served, with an empty message, for every key, including one that was
// never connected.
OnDemandStatus CfOnDemandStatus(CfConnectionKey /*key*/) {
  // The Cloud Files filter serves every program's reads in the kernel.
  return OnDemandStatus{true, ""};
}

errorx::Error CfDisconnectSyncRoot(CfConnectionKey key) {
  // If the library's disconnect fails, both the map entry and the slot stay in place, so a later
  // call can still release them.
  if (auto err = Call(pDisconnect, "Error CfDisconnectSyncRoot result %w", key)) return err;
  std::optional<std::size_t> slot;
  {
    std::lock_guard lock(gKeysMu);
    auto it = gSlotOfKey.find(key.Internal);
    if (it != gSlotOfKey.end()) {
      slot = it->second;
      gSlotOfKey.erase(it);
    }
  }
  // The slot is looked up under gKeysMu, but ReleaseSlot is called after the lock is dropped.
  if (slot) ReleaseSlot(*slot);  // the library calls none of its entry points any more
  return {};
}

// Windows' call takes no pin state and leaves an empty file to be hydrated.
const bool kCreateFinishesPlaceholders = false;

CreatePlaceholdersResult CfCreatePlaceholders(std::string_view baseFolder,
                                              CfPlaceholderCreateInfos& entries,
                                              std::uint32_t flags) {
  CreateInfoBuffers buf;
  // Encoding stops at the first name that holds a zero byte, before the library is touched, so
  // Processed stays 0.
  if (auto err = DllEncode(entries, buf)) return {0, err};
  // The longest name made below the folder, with its separator.
  std::size_t inside = 0;
  // Counts UTF-16 units plus one separator; for example, names "a.txt" and "docs" give inside = 6.
  for (const auto& name : buf.names) inside = std::max(inside, name.size() + 1);
  auto base = LibraryPath(baseFolder, inside);
  if (!base) return {0, base.error()};
  DWORD processed = 0;
  // Each entry's name pointer points into buf.names, so buf has to live across this call.
  auto err = Call(pCreate, "Error CfCreatePlaceHolders result %w", U(*base), buf.entries.data(),
                  static_cast<DWORD>(buf.entries.size()), flags, &processed);
  // Results and USNs are copied back only when the whole call succeeds. On failure the entries
  // keep their old values, while processed still reports the library's count.
  if (!err) {
    // buf.entries has exactly one element per input, because DllEncode either pushes one for every
    // entry or fails.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      entries[i].Result = buf.entries[i].Result;
      entries[i].CreateUsn = buf.entries[i].CreateUsn;
    }
  }
  return {static_cast<std::uint32_t>(processed), err};
}

errorx::Error CfConvertToPlaceholder(Handle handle, std::string_view identity,
                                     std::uint32_t flags) {
  // The identity goes as UTF-16 bytes including the terminator; for example, "ab" is sent as 6
  // bytes.
  auto id = ToUtf16(identity);
  if (!id) return id.error();
  return Call(pConvert, "Error CfConvertToPlaceholdert result %w", static_cast<HANDLE>(handle),
              static_cast<const void*>(id->c_str()),
              static_cast<DWORD>(Utf16SizeWithTerminator(*id)), flags,
              static_cast<LONGLONG*>(nullptr), static_cast<OVERLAPPED*>(nullptr));
}

errorx::Error CfUpdatePlaceholders(Handle handle, const CfFsMetadata* metadata,
                                   const Bytes& identity,
                                   const std::vector<CfFileRange>& dehydrateRanges,
                                   std::uint32_t flags) {
  // meta is passed only when the caller supplies metadata; otherwise the library gets a null
  // pointer.
  native::CF_FS_METADATA meta{};
  if (metadata != nullptr) meta = DllEncode(*metadata);
  // An empty identity or an empty range list is passed as a null pointer with a count of zero.
  return Call(pUpdate, "Error CfUpdatePlaceHolder result %w", static_cast<HANDLE>(handle),
              metadata != nullptr ? static_cast<const native::CF_FS_METADATA*>(&meta) : nullptr,
              identity.empty() ? nullptr : static_cast<const void*>(identity.data()),
              static_cast<DWORD>(identity.size()),
              dehydrateRanges.empty() ? nullptr : dehydrateRanges.data(),
              static_cast<DWORD>(dehydrateRanges.size()), flags, static_cast<LONGLONG*>(nullptr),
              static_cast<OVERLAPPED*>(nullptr));
}

errorx::Result<CfProtectedHandle> CfOpenFileWithOplock(std::string_view path, std::uint32_t flags) {
  constexpr std::string_view kMsg = "Error CfOpenFileWithOplock result %w";
  auto p = LibraryPath(path);
  // Any path refusal, including a zero byte, is reported as an invalid argument under this call's
  // message rather than as the zero-byte sentinel.
  if (!p) return errorx::Fail(errorx::Wrap(kMsg, ErrInvalidArgument.Err()));
  HANDLE h = nullptr;
  if (auto err = Call(pOpen, kMsg, U(*p), flags, &h)) return errorx::Fail(err);
  return CfProtectedHandle(h);
}

// If the entry point cannot be resolved, nothing is done and nothing is reported.
void CfCloseHandle(Handle handle) {
  auto fn = pClose.Get();
  if (fn) (*fn)(static_cast<HANDLE>(handle));
}

errorx::Result<FileHandle> OpenFileForCfGetPlaceholderInfo(std::string_view path) {
  auto p = FilePath(path);
  if (!p) return errorx::Fail(p.error());
  // Asks only for SYNCHRONIZE access. FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a directory
  // as well as a file, and the tests open both.
  HANDLE h = ::CreateFileW(p->c_str(), SYNCHRONIZE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errorx::Fail(LastError().Err());
  return FileHandle(h);
}

errorx::Result<CfPlaceholderStandardInfo> CfGetPlaceholderInfo(Handle handle) {
  // Sized for the fixed record plus the largest identity, so one call is enough. No length comes
  // back, so the decoder limits the identity to the room the buffer has.
  std::vector<std::uint8_t> buf(native::kStandardInfoRecordSize + native::kMaxFileIdentity);
  if (auto err = Call(pGetInfo, "error CfGetPlaceholderInfo: %w", static_cast<HANDLE>(handle),
                      native::kPlaceholderInfoStandard, static_cast<void*>(buf.data()),
                      static_cast<DWORD>(buf.size()), static_cast<DWORD*>(nullptr))) {
    return errorx::Fail(err);
  }
  return DecodeStandardInfo(buf.data(), buf.size());
}

// The standard information needs no access right beyond the handle's own.
errorx::Result<std::uint64_t> FileSize(Handle handle) {
  FILE_STANDARD_INFO info{};
  if (!::GetFileInformationByHandleEx(static_cast<HANDLE>(handle), FileStandardInfo, &info,
                                      sizeof info)) {
    return errorx::Fail(LastError().Err());
  }
  // A directory reports size 0 whatever EndOfFile says.
  if (info.Directory) return std::uint64_t{0};
  return static_cast<std::uint64_t>(info.EndOfFile.QuadPart);
}

// Keeps only the folder's path text and holds no handle, so every query opens its entry again by
// path.
struct FolderStates::Native {
  std::string folder;
};

FolderStates::FolderStates(std::unique_ptr<Native> native) : native_(std::move(native)) {}
FolderStates::FolderStates(FolderStates&&) noexcept = default;
FolderStates& FolderStates::operator=(FolderStates&&) noexcept = default;
FolderStates::~FolderStates() = default;

// The folder is checked to exist once, here. If it disappears later, the queries fail when they
// open the entry.
errorx::Result<FolderStates> FolderStates::Open(std::string_view folder) {
  auto p = FilePath(folder);
  if (!p) return errorx::Fail(p.error());
  const DWORD attributes = ::GetFileAttributesW(p->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return errorx::Fail(LastError().Err());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return errorx::Fail(ErrInvalidArgument.Err());
  }
  auto native = std::make_unique<Native>();
  // Stores the caller's UTF-8 text; it is widened again each time an entry path is opened.
  native->folder = std::string(folder);
  return FolderStates(std::move(native));
}

// Windows reads a placeholder's state through a handle of its own; the entry is opened by its
// path below the folder.
errorx::Result<CfInSyncState> FolderStates::InSyncState(std::string_view name) const {
  constexpr std::string_view kMsg = "error reading the in-sync state: %w";
  // Only a single path component is accepted, so the joined path cannot leave the folder: empty,
  // ".", ".." and any name containing either slash are refused.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("\\/") != std::string_view::npos) {
    return errorx::Fail(errorx::Wrap(kMsg, ErrInvalidArgument.Err()));
  }
  std::string path = native_->folder;
  // A backslash is added only when missing; for example, "C:\\root" plus "a.txt" becomes
  // "C:\\root\\a.txt", while "C:\\" plus "a.txt" becomes "C:\\a.txt".
  if (!path.empty() && path.back() != '\\') path += '\\';
  path += name;
  auto h = OpenFileForCfGetPlaceholderInfo(path);
  if (!h) return errorx::Fail(errorx::Wrap(kMsg, h.error()));
  // h stays in scope while the state is read through its handle.
  auto info = CfGetPlaceholderInfo(h->Get());
  if (!info) return errorx::Fail(errorx::Wrap(kMsg, info.error()));
  return info->InSyncState;
}

// Windows opens the entry by its path below the folder, and CfGetPlaceholderInfo reports the
// entry's own pin state.
errorx::Result<FileHandle> FolderStates::OpenEntry(std::string_view name) const {
  // Applies the same single-component rule as InSyncState but returns the invalid-argument error
  // without a wrapping message.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("\\/") != std::string_view::npos) {
    return errorx::Fail(ErrInvalidArgument.Err());
  }
  std::string path = native_->folder;
  if (!path.empty() && path.back() != '\\') path += '\\';
  path += name;
  return OpenFileForCfGetPlaceholderInfo(path);
}

errorx::Error CfSetInSyncState(Handle handle, CfInSyncState state, std::uint32_t flags) {
  return Call(pSetInSync, "Error CfSetInSyncState result %w", static_cast<HANDLE>(handle), state,
              flags, static_cast<LONGLONG*>(nullptr));
}

errorx::Error CfSetPinState(Handle handle, CfPinState state, std::uint32_t flags) {
  return Call(pSetPin, "Error CfSetPinState result %w", static_cast<HANDLE>(handle), state, flags,
              static_cast<OVERLAPPED*>(nullptr));
}

errorx::Result<std::optional<Overlapped>> CfHydratePlaceholder(Handle handle, std::int64_t offset,
                                                               std::int64_t length,
                                                               std::uint32_t flags,
                                                               bool asynchronous) {
  constexpr std::string_view kMsg = "Error CfHydratePlaceholder %w";
  // No caller asks for asynchronous hydration; it would need an OVERLAPPED that outlives us.
  if (asynchronous) return errorx::Fail(errorx::Wrap(kMsg, ErrInvalidArgument.Err()));
  if (auto err = Call(pHydrate, kMsg, static_cast<HANDLE>(handle), static_cast<LONGLONG>(offset),
                      static_cast<LONGLONG>(length), flags, static_cast<OVERLAPPED*>(nullptr))) {
    return errorx::Fail(err);
  }
  // An empty optional means the run was synchronous and has finished.
  return std::optional<Overlapped>();
}

errorx::Result<std::optional<Overlapped>> CfDehydratePlaceholder(Handle handle, std::int64_t offset,
                                                                 std::int64_t length,
                                                                 std::uint32_t flags,
                                                                 bool asynchronous) {
  constexpr std::string_view kMsg = "ErrorCfDehydratePlaceholder %w";
  if (asynchronous) return errorx::Fail(errorx::Wrap(kMsg, ErrInvalidArgument.Err()));
  if (auto err = Call(pDehydrate, kMsg, static_cast<HANDLE>(handle), static_cast<LONGLONG>(offset),
                      static_cast<LONGLONG>(length), flags, static_cast<OVERLAPPED*>(nullptr))) {
    return errorx::Fail(err);
  }
  return std::optional<Overlapped>();
}

errorx::Error CfExecuteTransferData(CfOperationInfo& op,
                                    CfOperationParametersTransferData& params) {
  // Sets the size and operation-type fields just before the call, overwriting any values the
  // caller put there.
  StampTransferData(op, params);
  return Call(pExecute, "Error CfExecuteTransferData %w", static_cast<const CfOperationInfo*>(&op),
              static_cast<void*>(&params));
}

errorx::Error CfExecuteNotifyRename(CfOperationInfo& op,
                                    CfOperationParametersNotifyRename& params) {
  // A rename is acknowledged with the CfOperationTypeAckRename operation type.
  StampNotifyRename(op, params);
  return Call(pExecute, "Error CfExecuteNotifyRename %w", static_cast<const CfOperationInfo*>(&op),
              static_cast<void*>(&params));
}

errorx::Error CfReportProviderProgress(CfConnectionKey key, CfTransferKey transferKey,
                                       std::int64_t total, std::int64_t completed) {
  return Call(pReport, "Error CfReportProviderProgres result %w", key,
              static_cast<LONGLONG>(transferKey), static_cast<LONGLONG>(total),
              static_cast<LONGLONG>(completed));
}

}  // namespace cfapi
