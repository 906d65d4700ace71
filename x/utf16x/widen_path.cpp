#include <windows.h>

#include "x/utf16x/utf16x.h"

namespace utf16x {
namespace {

constexpr std::wstring_view kVerbatim = L"\\\\?\\";  // \\?\: handed to the file system as is
constexpr std::wstring_view kDevice = L"\\\\.\\";    // \\.\NUL, \\.\pipe\...

bool isDriveAbsolute(std::wstring_view p) {
  return p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) &&
         p[1] == L':' && p[2] == L'\\';
}

}  // namespace

std::wstring WidenPath(std::string_view utf8) {
  std::wstring wide = Widen(utf8);
  if (wide.empty() || wide.starts_with(kVerbatim) || wide.starts_with(kDevice)) return wide;
  // The system's own resolution first (relative names, "/", "." and "..", trailing dots and
  // blanks), so that the verbatim form names the file that the plain form names.
  DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (need == 0) return wide;
  std::wstring full(need, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return wide;
  full.resize(got);
  if (isDriveAbsolute(full)) return std::wstring(kVerbatim) + full;
  if (full.starts_with(L"\\\\") && !full.starts_with(kVerbatim) && !full.starts_with(kDevice)) {
    return std::wstring(kVerbatim) + L"UNC\\" + full.substr(2);  // \\server\share\...
  }
  return full;  // a device name such as NUL, which the system resolved to \\.\NUL
}

std::wstring WidenPathPastMaxPath(std::string_view utf8, std::size_t inside) {
  std::wstring wide = Widen(utf8);
  // MAX_PATH counts the terminating zero.
  if (wide.size() + inside < MAX_PATH) return wide;
  return WidenPath(utf8);
}

}  // namespace utf16x
