/*
 * Turns a Win32 error code into an errorx error holding the system's message text.
 */
#include "svc/win32.h"
#include "x/utf16x/utf16x.h"

namespace svc::win32 {

errorx::Error Error(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n > 0 && buf != nullptr ? std::wstring(buf, n) : std::wstring();
  if (buf != nullptr) LocalFree(buf);
  // Strips the trailing line break and spaces: "Access is denied.\r\n" becomes "Access is
  // denied.".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  // A code the system has no text for falls back to its number.
  if (text.empty()) return errorx::New("Win32 error " + std::to_string(code));
  return errorx::New(utf16x::Narrow(text));
}

}  // namespace svc::win32
