#include <windows.h>

#include "app/internal/config/config.h"

namespace config {

errorx::Result<std::string> UserHomeDir() {
  const DWORD n = GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
  if (n == 0) return errorx::Fail(errorx::New("%userprofile% is not defined"));
  std::wstring wide(n, L'\0');
  const DWORD len = GetEnvironmentVariableW(L"USERPROFILE", wide.data(), n);
  if (len == 0 || len >= n) return errorx::Fail(errorx::New("%userprofile% is not defined"));
  wide.resize(len);
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || (out.back() != '\\' && out.back() != '/')) out += '\\';
  out += name;
  return out;
}

}  // namespace config
