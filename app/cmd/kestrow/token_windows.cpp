#include <windows.h>
// After windows.h, whose types it uses.
#include <aclapi.h>

#include <array>
#include <vector>

#include "app/cmd/kestrow/system.h"
#include "app/cmd/kestrow/token.h"
#include "x/utf16x/utf16x.h"

namespace kestrow::internal {

namespace {

// The groups that stand for every user of the machine.
bool IsEveryonesGroup(PSID sid) {
  for (WELL_KNOWN_SID_TYPE type : {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid}) {
    std::array<BYTE, SECURITY_MAX_SID_SIZE> buf{};
    DWORD size = static_cast<DWORD>(buf.size());
    if (CreateWellKnownSid(type, nullptr, buf.data(), &size) && EqualSid(sid, buf.data())) {
      return true;
    }
  }
  return false;
}

// Whether the access list lets one of those groups do anything with the file. A missing list
// lets everybody do everything. A grant that a deny entry takes back counts all the same: the
// file is plainly meant to be shared, and the user is asked to make it private.
bool SharedWithEveryone(PACL dacl) {
  if (dacl == nullptr) return true;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // applies to children only
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      continue;
    }
    // Both kinds start alike: header, mask, SID.
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    if (ace->Mask != 0 && IsEveryonesGroup(&ace->SidStart)) return true;
  }
  return false;
}

}  // namespace

errorx::Result<std::string> ReadPrivateFile(const std::string& file, std::size_t maxBytes) {
  const std::wstring wide = utf16x::Widen(file);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return errorx::Fail(errorx::New("the token file " + file + " is not a regular file"));
  }
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return errorx::Fail(errorx::New("cannot read the token file " + file + ": " +
                                    WindowsErrorText(GetLastError())));
  }
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  if (GetFileType(h) != FILE_TYPE_DISK) {
    return errorx::Fail(errorx::New("the token file " + file + " is not a regular file"));
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    return errorx::Fail(errorx::New("cannot read the permissions of the token file " + file + ": " +
                                    WindowsErrorText(rc)));
  }
  const bool shared = SharedWithEveryone(dacl);
  LocalFree(sd);
  // A token that anyone on the machine can read is a token anyone can use.
  if (shared) {
    return errorx::Fail(errorx::New("the token file " + file +
                                    " may be read by other users; make it private with icacls \"" +
                                    file + "\" /inheritance:r /grant:r \"%USERNAME%:F\""));
  }
  std::string raw;
  std::vector<char> buf(4096);
  while (raw.size() <= maxBytes) {
    DWORD n = 0;
    if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      return errorx::Fail(errorx::New("cannot read the token file " + file + ": " +
                                      WindowsErrorText(GetLastError())));
    }
    if (n == 0) break;
    raw.append(buf.data(), n);
  }
  return raw;
}

}  // namespace kestrow::internal
