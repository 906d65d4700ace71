/*
 * Windows parts of config: home is USERPROFILE, read as UTF-16 and narrowed to UTF-8. Joining uses
 * a backslash unless dir already ends in either slash.
 */
#include <windows.h>

#include "app/internal/config/config.h"
#include "x/utf16x/utf16x.h"

namespace config {

errorx::Result<std::string> UserHomeDir() {
  // With no buffer, the call returns the size needed including the terminating null, or 0 when the
  // variable is absent.
  const DWORD n = GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
  if (n == 0) return errorx::Fail(errorx::New("%userprofile% is not defined"));
  std::wstring wide(n, L'\0');
  const DWORD len = GetEnvironmentVariableW(L"USERPROFILE", wide.data(), n);
  // A result of 0 or of at least n means the variable vanished or grew between the two calls. Both
  // cases are reported as undefined.
  if (len == 0 || len >= n) return errorx::Fail(errorx::New("%userprofile% is not defined"));
  // Drops the terminator that the buffer of size n left room for.
  wide.resize(len);
  return utf16x::Narrow(wide);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || (out.back() != '\\' && out.back() != '/')) out += '\\';
  out += name;
  return out;
}

}  // namespace config
