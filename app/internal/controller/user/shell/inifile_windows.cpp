/*
 * Implements IniFile on Windows, keeping a HANDLE as an integer in h_. Open uses OPEN_ALWAYS with
 * share mode 0, so one call creates a missing file or opens an existing one. The hidden and system
 * attributes take effect only when the file is created. No other open of the file succeeds while
 * the handle lives. Errors carry the system message for the GetLastError code.
 */
#include <windows.h>

#include "app/internal/controller/user/shell/inifile.h"
#include "x/utf16x/utf16x.h"

namespace shell::detail {
namespace {

errorx::Error sysError(std::string_view op, DWORD code) {
  char buf[512] = {};
  // FormatMessageA returns 0 when it finds no text; msg is then empty and becomes "error <code>".
  // Trailing CR and LF are trimmed from the system text.
  const DWORD len = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, buf, sizeof buf, nullptr);
  std::string msg(buf, len);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
  if (msg.empty()) msg = "error " + std::to_string(code);
  return errorx::New(std::string(op) + " desktop.ini: " + msg);
}

HANDLE native(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

}  // namespace

errorx::Result<IniFile> IniFile::Open(const std::string& path) {
  HANDLE h = CreateFileW(utf16x::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errorx::Fail(sysError("open", GetLastError()));
  return IniFile(reinterpret_cast<std::intptr_t>(h));
}

errorx::Error IniFile::SeekStart() {
  LARGE_INTEGER zero{};
  // No new position is needed back, so the output pointer is null.
  if (!SetFilePointerEx(native(h_), zero, nullptr, FILE_BEGIN)) {
    return sysError("seek", GetLastError());
  }
  return {};
}

errorx::Error IniFile::Truncate() {
  // SetEndOfFile cuts at the current file pointer, which SeekStart has just set to 0.
  if (!SetEndOfFile(native(h_))) return sysError("truncate", GetLastError());
  return {};
}

errorx::Error IniFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(native(h_), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      return sysError("write", GetLastError());
    }
    // After a partial write, the loop sends the remaining bytes.
    bytes.remove_prefix(written);
  }
  return {};
}

void IniFile::Close() {
  if (h_ != kNone) CloseHandle(native(h_));
  h_ = kNone;
}

}  // namespace shell::detail
