/*
 * Passes Set and Get straight to SetFileAttributesW and GetFileAttributesW on the widened path,
 * and turns a failure into an error that names the path and carries the system's message.
 */
#include <windows.h>

#include "x/utf16x/utf16x.h"
#include "x/windowsx/fileattr/fileattr.h"

namespace fileattr {
namespace {

errorx::Error sysError(const char* what, const std::string& path, DWORD code) {
  char buf[512] = {};
  const DWORD len = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, buf, sizeof buf, nullptr);
  // FormatMessageA returns 0 when it has no text for the code, so the trailing line breaks are
  // stripped first and an empty text falls back to the bare number.
  std::string text(buf, len);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return errorx::New(std::string(what) + " " + path + ": " + text);
}

}  // namespace

errorx::Result<void> Set(const std::string& path, std::uint32_t attrs) {
  if (!SetFileAttributesW(utf16x::WidenPath(path).c_str(), attrs)) {
    return errorx::Fail(sysError("error setting file attributes of", path, GetLastError()));
  }
  return {};
}

errorx::Result<std::uint32_t> Get(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(utf16x::WidenPath(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return errorx::Fail(sysError("error reading file attributes of", path, GetLastError()));
  }
  return static_cast<std::uint32_t>(attrs);
}

}  // namespace fileattr
