// System facilities tests need, through the Win32 API with UTF-16 names.
#include <windows.h>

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
  constexpr std::int64_t kUnixEpochTicks = 116444736000000000;  // 100 ns ticks since 1601
  const std::int64_t ticks =
      kUnixEpochTicks +
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
  FILETIME ft{.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF),
              .dwHighDateTime = static_cast<DWORD>(ticks >> 32)};
  HANDLE h = ::CreateFileW(utf16x::Widen(path).c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return errorx::New("open " + path + ": error " + std::to_string(::GetLastError()));
  }
  const bool ok = ::SetFileTime(h, nullptr, nullptr, &ft);
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return errorx::New("set time of " + path + ": error " + std::to_string(code));
  return {};
}

}  // namespace testkit
