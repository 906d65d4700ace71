/*
 * Opens the log file through CreateFileW with sharing flags, then turns the handle into a C
 * runtime descriptor and a stdio stream.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "app/internal/log/logfile.h"
#include "x/utf16x/utf16x.h"

namespace applog {

errorx::Result<std::FILE*> OpenAppend(const std::filesystem::path& file) {
  // Converted only where needed: once for the path and again for any error text.
  const auto name = [&] {
    const auto u8 = file.u8string();
    return std::string(u8.begin(), u8.end());
  };
  // The long form: a temporary folder deep enough leaves no room within MAX_PATH.
  HANDLE h = CreateFileW(utf16x::WidenPath(name()).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return errorx::Fail(
        errorx::New("open " + name() + ": Windows error " + std::to_string(GetLastError())));
  }
  // On success the descriptor owns the handle, so a later failure closes only the descriptor. Here
  // it does not own it, so the handle is closed directly.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return errorx::Fail(errorx::New("open " + name() + ": no descriptor left"));
  }
  std::FILE* f = _fdopen(fd, "ab");
  if (f == nullptr) {
    _close(fd);
    return errorx::Fail(errorx::New("open " + name() + ": no stream left"));
  }
  return f;
}

}  // namespace applog
