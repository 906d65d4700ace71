/*
 * Windows versions of the user::os functions that SystemHooks forwards to. A failed HRESULT
 * becomes an errorx error that names the call. The file manager runs as an explorer process that
 * the caller waits on. Indexing goes through a search manager made anew on each call.
 * comInitialize and comUninitialize pair up on the same thread.
 */
#include <windows.h>
// After windows.h.
#include <objbase.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "app/internal/controller/user/os_hooks_internal.h"
#include "x/logx/logx.h"
#include "x/utf16x/utf16x.h"
#include "x/windowsx/searchapi/searchapi.h"

namespace user::os {
namespace {

// With a hypothetical hr of 0x80004005, "CoCreateGuid" gives "CoCreateGuid: 0x80004005". snprintf
// cuts off any text longer than the 96-byte buffer instead of overrunning it.
errorx::Error resultError(const char* what, HRESULT hr) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s: %#lx", what, static_cast<unsigned long>(hr));
  return errorx::New(buf);
}

}  // namespace

errorx::Error comInitialize() {
  // S_FALSE (already initialised on this thread) also takes a reference that CoUninitialize
  // gives back.
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // FAILED is true only for negative HRESULTs, so S_FALSE falls through to success.
  if (FAILED(hr)) return resultError("CoInitializeEx", hr);
  return {};
}

void comUninitialize() {
  CoUninitialize();
}

errorx::Result<cfapi::Guid> newGuid() {
  GUID g{};
  if (const HRESULT hr = CoCreateGuid(&g); FAILED(hr)) {
    return errorx::Fail(resultError("CoCreateGuid", hr));
  }
  cfapi::Guid out;
  out.Data1 = g.Data1;
  out.Data2 = g.Data2;
  out.Data3 = g.Data3;
  for (std::size_t i = 0; i < 8; ++i) out.Data4[i] = g.Data4[i];
  return out;
}

void showFileExplorer(const std::string& folder) {
  // The folder is quoted as one argument; a quote cannot occur in a Windows path.
  std::wstring cmd = L"explorer \"" + utf16x::Widen(folder) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    logx::Warn("Error opening file manager", logx::String("os_path", folder),
               logx::Int("error_code", static_cast<std::int64_t>(GetLastError())));
    return;
  }
  // Blocks the calling task until Explorer exits. Both handles that CreateProcessW returned are
  // closed afterwards, and the failure path above gets none to close.
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

errorx::Error setRootAsIndexed(const std::string& folder) {
  auto manager = searchapi::NewISearchManager();
  if (!manager) return manager.error();
  return searchapi::AddFolderToSystemIndex(*manager, folder);
}

}  // namespace user::os
