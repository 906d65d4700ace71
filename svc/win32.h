// Small Win32 helpers of the service host: UTF-8/UTF-16 and error texts.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "x/errorx/errorx.h"

namespace svc::win32 {

std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);
// The system's text for a Win32 error code, e.g. "Access is denied.".
errorx::Error Error(DWORD code);
inline errorx::Error LastError() {
  return Error(GetLastError());
}

}  // namespace svc::win32
