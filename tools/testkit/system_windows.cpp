// System facilities tests need, through the Win32 API with UTF-16 names.
#include <windows.h>
// After windows.h, whose types they use.
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "tools/testkit/testkit.h"
#include "x/utf16x/utf16x.h"

namespace testkit {

std::string NoCloudFilesReason() {
  // The Cloud Files binding loads cldapi.dll by name, so a test that needs placeholders can
  // run exactly when this load succeeds.
  HMODULE lib = ::LoadLibraryW(L"cldapi.dll");
  if (lib == nullptr) return "cldapi.dll cannot be loaded: no Cloud Files API on this system";
  ::FreeLibrary(lib);
  return "";
}

errorx::Error SetModTime(const std::string& path, std::chrono::system_clock::time_point t) {
  // FILETIME counts 100 ns ticks from its own epoch, so the Unix offset is added to the ticks
  // since the Unix epoch. For example, one second after the Unix epoch gives 116444736000000000 +
  // 10000000 ticks.
  constexpr std::int64_t kUnixEpochTicks = 116444736000000000;  // 100 ns ticks since 1601
  const std::int64_t ticks =
      kUnixEpochTicks +
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
  // FILETIME holds the 64-bit tick count as two 32-bit halves: the low half is the bottom 32 bits
  // and the high half is the rest.
  FILETIME ft{.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF),
              .dwHighDateTime = static_cast<DWORD>(ticks >> 32)};
  // FILE_WRITE_ATTRIBUTES is the access SetFileTime needs. FILE_FLAG_BACKUP_SEMANTICS lets the
  // same call open a folder. Sharing every mode lets the time be set while tests still hold the
  // file open.
  HANDLE h = ::CreateFileW(utf16x::Widen(path).c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return errorx::New("open " + path + ": error " + std::to_string(::GetLastError()));
  }
  // Null creation and access times leave those two unchanged, so only the modification time moves.
  const bool ok = ::SetFileTime(h, nullptr, nullptr, &ft);
  // The error code is read before CloseHandle, which may overwrite it.
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return errorx::New("set time of " + path + ": error " + std::to_string(code));
  return {};
}

namespace {

std::string CurrentUserSid() {
  HANDLE token = nullptr;
  // An empty result stands for failure here, and SetAccessList reports it as such.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  std::string out;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  wchar_t* text = nullptr;
  if (size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    out = utf16x::Narrow(text);
    ::LocalFree(text);
  }
  ::CloseHandle(token);
  return out;
}

}  // namespace

errorx::Error SetAccessList(const std::string& path, const std::string& sddl) {
  const std::string user = CurrentUserSid();
  if (user.empty()) return errorx::New("cannot find the current user's SID");
  std::string text = sddl;
  // Each pass searches from the start again and replaces one "<user>" (6 characters). This ends
  // because the SID text never contains "<user>".
  for (auto at = text.find("<user>"); at != std::string::npos; at = text.find("<user>")) {
    text.replace(at, 6, user);
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(utf16x::Widen(text).c_str(),
                                                              SDDL_REVISION_1, &sd, nullptr)) {
    return errorx::New("bad access list " + text + ": error " + std::to_string(::GetLastError()));
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring wide = utf16x::Widen(path);
  // PROTECTED_DACL_SECURITY_INFORMATION blocks entries inherited from the parent folder. The file
  // then holds exactly the entries of the text.
  const DWORD rc = ::SetNamedSecurityInfoW(
      wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  if (rc != ERROR_SUCCESS) {
    return errorx::New("set access list of " + path + ": error " + std::to_string(rc));
  }
  return {};
}

errorx::Error SetReaders(const std::string& path, Readers readers) {
  // In the SDDL, P protects the list, A allows, FA is all file access, FR is read access and WD is
  // Everyone. Owner-only therefore yields a single entry.
  return SetAccessList(path, readers == Readers::kOwnerOnly ? "D:P(A;;FA;;;<user>)"
                                                            : "D:P(A;;FA;;;<user>)(A;;FR;;;WD)");
}

std::string NoPrivateFilesReason() {
  // Made private, a file's access list must name nobody but its owner.
  static const std::string reason = [] {
    wchar_t folder[MAX_PATH + 1] = {};
    if (::GetTempPathW(MAX_PATH + 1, folder) == 0) return std::string("no temporary folder");
    const std::wstring probe =
        std::wstring(folder) + L"private-probe-" + std::to_wstring(::GetCurrentProcessId());
    // The process id in the probe name keeps parallel test processes apart. CREATE_ALWAYS reuses a
    // file left behind by an earlier run.
    HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
      return std::string("cannot create a file in the temporary folder");
    ::CloseHandle(h);
    std::string out;
    const std::string path = utf16x::Narrow(probe);
    // The owner-only list has exactly one entry. Reading back anything else means the system
    // replaced the list that was set.
    if (auto err = SetReaders(path, Readers::kOwnerOnly)) {
      out = err.Message();
    } else {
      PSECURITY_DESCRIPTOR sd = nullptr;
      PACL dacl = nullptr;
      std::wstring wide = probe;
      if (::GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
        out = "cannot read a file's access list";
      } else {
        if (dacl == nullptr || dacl->AceCount != 1) {
          out =
              "this system does not keep the access list set on a file (as Wine, which "
              "reports one made from the Unix mode bits)";
        }
        ::LocalFree(sd);
      }
    }
    ::DeleteFileW(probe.c_str());
    return out;
  }();
  return reason;
}

namespace {

// wide is in the long form. A link or junction is removed itself, never what it points to.
void removeTreeWide(const std::wstring& wide) {
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // DeleteFileW and RemoveDirectoryW refuse read-only entries, so the flag is cleared first.
  // Failures are ignored throughout, and whatever resists stays.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(wide.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::DeleteFileW(wide.c_str());
    return;
  }
  // A reparse point (link or junction) is not listed. RemoveDirectoryW below then removes only the
  // link.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW entry{};
    HANDLE find = ::FindFirstFileW((wide + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring_view name = entry.cFileName;
        // "." and ".." are skipped, since recursing into them would climb back up or loop for
        // ever.
        if (name != L"." && name != L"..") removeTreeWide(wide + L"\\" + entry.cFileName);
      } while (::FindNextFileW(find, &entry));
      ::FindClose(find);
    }
  }
  ::RemoveDirectoryW(wide.c_str());
}

}  // namespace

// The native path is narrowed to UTF-8 so that WidenPath can produce the long "\\?\" form.
void RemoveTree(const std::filesystem::path& path) {
  // std::filesystem reaches nothing past MAX_PATH here: the tests' deep trees would stay behind.
  removeTreeWide(utf16x::WidenPath(utf16x::Narrow(path.native())));
}

errorx::Error CreateFolder(const std::string& path) {
  // CreateDirectoryW creates one level only, so a missing parent is reported as an error.
  if (!::CreateDirectoryW(utf16x::WidenPath(path).c_str(), nullptr)) {
    return errorx::New("create folder " + path + ": error " + std::to_string(::GetLastError()));
  }
  return {};
}

errorx::Error WriteWholeFile(const std::string& path, std::string_view content) {
  // CREATE_ALWAYS truncates an existing file, so the result holds content alone.
  HANDLE h = ::CreateFileW(utf16x::WidenPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return errorx::New("create " + path + ": error " + std::to_string(::GetLastError()));
  }
  DWORD written = 0;
  // A successful write that stored fewer bytes than given still counts as a failure.
  const bool ok =
      ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
      written == content.size();
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return errorx::New("write " + path + ": error " + std::to_string(code));
  return {};
}

errorx::Result<std::string> ReadWholeFile(const std::string& path) {
  HANDLE h = ::CreateFileW(utf16x::WidenPath(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return errorx::Fail(
        errorx::New("open " + path + ": error " + std::to_string(::GetLastError())));
  }
  std::string out;
  // ReadFile fills at most 64 KiB per call. The loop stops when a call succeeds with 0 bytes (end
  // of file) or fails, and only a failure sets ok to false.
  char buf[65536];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ::ReadFile(h, buf, sizeof buf, &got, nullptr)) && got > 0) out.append(buf, got);
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return errorx::Fail(errorx::New("read " + path + ": error " + std::to_string(code)));
  return out;
}

}  // namespace testkit
