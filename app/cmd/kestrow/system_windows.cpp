/*
 * Windows side of the system calls. UTF-8 strings are widened to UTF-16 for every W call and
 * narrowed back, and file paths go through WidenPath. Handles are held in UniqueHandle so each
 * return path closes them. WindowsErrorText turns a GetLastError code into the message text that
 * the other calls put into their errors.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <cstdlib>
#include <memory>

#include "app/cmd/kestrow/system.h"
#include "x/utf16x/utf16x.h"

namespace kestrow {

std::string WindowsErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call allocates the buffer itself and stores its
  // address through the pointer argument, hence the cast of &text and the LocalFree below.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = "Windows error " + std::to_string(code);
  if (n > 0 && text != nullptr) {
    std::string said = utf16x::Narrow(std::wstring_view(text, n));
    // System messages end in a period and a line break, which this loop strips so the text reads
    // well before " (Windows error N)"; when no text is found, only "Windows error N" remains.
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ' ||
                             said.back() == '.')) {
      said.pop_back();
    }
    out = said + " (" + out + ")";
  }
  if (text != nullptr) LocalFree(text);
  return out;
}

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// CreateFileW reports failure as INVALID_HANDLE_VALUE rather than null, so Own maps it to null for
// the unique_ptr's emptiness test; OpenProcess returns null itself and needs no mapping.
UniqueHandle Own(HANDLE h) {
  return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

}  // namespace

std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(utf16x::Widen(utf8));
}

std::string Utf8(const std::filesystem::path& path) {
  return utf16x::Narrow(path.native());
}

std::vector<std::string> Arguments(int, char**) {
  int n = 0;
  // Index 0 is the program's name; when the command line cannot be split, the result is empty.
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (wide == nullptr) return out;
  for (int i = 1; i < n; ++i) out.push_back(utf16x::Narrow(wide[i]));
  LocalFree(wide);
  return out;
}

std::optional<std::string> GetEnv(const char* name) {
  const std::wstring wname = utf16x::Widen(name);
  // The first call, with no buffer, returns the size needed including the terminator, or 0 when
  // the variable is unset. The second returns the length without the terminator. A result not
  // below size means the value grew between the calls, and then nothing is returned.
  const DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  if (got >= size) return std::nullopt;
  value.resize(got);
  return utf16x::Narrow(value);
}

bool SetUpTerminal() {
  // Everything the program prints is UTF-8.
  SetConsoleOutputCP(CP_UTF8);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // Redirected output has no console mode, so it counts as no terminal.
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;
  // The progress bars move the cursor with escape sequences. A console that cannot follow them
  // gets plain lines.
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 &&
      !SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    return false;
  }
  return true;
}

std::int64_t CurrentProcessId() {
  return static_cast<std::int64_t>(GetCurrentProcessId());
}

bool ProcessAlive(std::int64_t pid) {
  // Ids beyond a DWORD are refused before the cast.
  if (pid <= 0 || pid > 0xFFFFFFFFll) return false;
  UniqueHandle h(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // A process of another user that this one may not look at runs all the same.
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  if (!GetExitCodeProcess(h.get(), &code)) return false;
  // A process that ended with the code STILL_ACTIVE itself is taken for running; the object
  // itself tells the two apart.
  return code == STILL_ACTIVE && WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

std::tm UtcTime(std::time_t t) {
  std::tm utc{};
  gmtime_s(&utc, &t);
  return utc;
}

errorx::Result<std::FILE*> OpenAppend(const std::string& file) {
  HANDLE h = CreateFileW(utf16x::WidenPath(file).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errorx::Fail(errorx::New(WindowsErrorText(GetLastError())));
  // On success the C runtime takes over the handle, and closing the descriptor closes it too; so
  // the handle is closed by hand only when no descriptor was made. FILE_APPEND_DATA without write
  // access makes every write land at the end.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return errorx::Fail(errorx::New("no descriptor left"));
  }
  std::FILE* f = _fdopen(fd, "ab");
  if (f == nullptr) {
    _close(fd);
    return errorx::Fail(errorx::New("no stream left"));
  }
  return f;
}

errorx::Error CreateExclusive(const std::string& file) {
  // CREATE_NEW fails when the file exists, and the handle closes on return, leaving an empty file
  // behind.
  UniqueHandle h = Own(CreateFileW(utf16x::WidenPath(file).c_str(), GENERIC_WRITE, 0, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return errorx::New(WindowsErrorText(GetLastError()));
  return {};
}

bool Readable(const std::string& file) {
  UniqueHandle h = Own(CreateFileW(utf16x::WidenPath(file).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return static_cast<bool>(h);
}

errorx::Error ReadThrough(const std::string& file) {
  UniqueHandle h = Own(CreateFileW(utf16x::WidenPath(file).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h) return errorx::New(WindowsErrorText(GetLastError()));
  std::vector<char> buf(1 << 16);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      return errorx::New(WindowsErrorText(GetLastError()));
    }
    if (n == 0) return {};
  }
}

void RestrictFolder(const std::string&) {}

}  // namespace kestrow
