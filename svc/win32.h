// Small Win32 helper of the service host: error texts.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "x/errorx/errorx.h"

namespace svc::win32 {

// The system's text for a Win32 error code, e.g. "Access is denied.".
errorx::Error Error(DWORD code);
inline errorx::Error LastError() {
  return Error(GetLastError());
}

}  // namespace svc::win32
