/*
 * Carries out file operations on Windows through the wide-character API, widening every UTF-8 path
 * with utf16x::WidenPath. Every failure goes through sysError, which adds the system's text and
 * tags not-found and already-exists codes with ErrNotExist or ErrExist, so callers can test them
 * with errorx::Is. Stat and Dir::StatChild share statWide, which fills Info from file attributes
 * and asks isNameSurrogate whether a reparse point counts as a link. Dir holds only its path: Open
 * checks that the path is a folder, and Names lists it afresh on each call.
 */
#include <windows.h>

#include <algorithm>

#include "x/dirx/dirx.h"
#include "x/utf16x/utf16x.h"

namespace dirx {
namespace {

// Builds "op path: text" from the system's message for code. It returns ErrNotExist or ErrExist
// wrapped around that text, so the final message starts with the sentinel's own text.
errorx::Error sysError(std::string_view op, std::string_view path, DWORD code) {
  char buf[512] = {};
  // FormatMessageA returns 0 when it knows no text for the code; msg is then empty and falls back
  // to "error <code>".
  const DWORD len = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, buf, sizeof buf, nullptr);
  std::string msg(buf, len);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
  if (msg.empty()) msg = "error " + std::to_string(code);
  std::string text(op);
  text.append(" ").append(path).append(": ").append(msg);
  // ERROR_DIRECTORY is grouped with the not-found codes, so it also tests as ErrNotExist.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY) {
    return errorx::WrapAs(ErrNotExist, errorx::New(text));
  }
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
    return errorx::WrapAs(ErrExist, errorx::New(text));
  }
  return errorx::New(std::move(text));
}

std::chrono::system_clock::time_point fromFiletime(FILETIME ft) {
  // FILETIME splits a 64-bit count of 100-nanosecond ticks into two 32-bit halves; they are
  // rejoined here.
  const std::int64_t ticks = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) |
                             static_cast<std::int64_t>(ft.dwLowDateTime);
  // The tick count at the Unix epoch, where system_clock counts from. For example, kUnixEpochTicks
  // + 10,000,000 ticks gives 1,000,000,000 ns, which is one second after the epoch.
  constexpr std::int64_t kUnixEpochTicks = 116444736000000000;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds((ticks - kUnixEpochTicks) * 100)));
}

// Whether the reparse point at wpath stands for another name (a symbolic link, junction or mount
// point). Other reparse points, cloud placeholders among them, hold the item's own data.
bool isNameSurrogate(const std::wstring& wpath) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself rather than its target. BACKUP_SEMANTICS is
  // needed to open a folder at all.
  HANDLE h = CreateFileW(
      wpath.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // If the item cannot be opened, it is treated as not special.
  if (h == INVALID_HANDLE_VALUE) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  const bool read = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag);
  CloseHandle(h);
  return read && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsReparseTagNameSurrogate(tag.ReparseTag);
}

errorx::Result<Info> statWide(const std::wstring& wpath, std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &data)) {
    return errorx::Fail(sysError("stat", path, GetLastError()));
  }
  Info info;
  info.Dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Only reparse points that stand for another name are special; other reparse points keep Special
  // false.
  info.Special =
      (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isNameSurrogate(wpath);
  // A folder's size is always reported as 0, whatever the attributes hold.
  info.Size = info.Dir ? 0
                       : (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                             static_cast<std::uint64_t>(data.nFileSizeLow);
  info.ModTime = fromFiletime(data.ftLastWriteTime);
  return info;
}

// Adds a backslash unless dir already ends in either separator. An empty dir gives name alone.
std::string joined(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '\\' && p.back() != '/') p.push_back('\\');
  p.append(name);
  return p;
}

}  // namespace

// Holds no state on Windows; a Dir works from path_ alone.
struct Dir::Native {};

errorx::Result<Info> Stat(const std::string& path) {
  return statWide(utf16x::WidenPath(path), path);
}

errorx::Error MakeFolder(const std::string& path) {
  if (CreateDirectoryW(utf16x::WidenPath(path).c_str(), nullptr)) return {};
  return sysError("mkdir", path, GetLastError());
}

// Without the MOVEFILE_REPLACE_EXISTING flag, a taken target gives ERROR_ALREADY_EXISTS or
// ERROR_FILE_EXISTS, which tests as ErrExist.
errorx::Error RenameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING a taken target is refused; folders move as well as files.
  if (MoveFileExW(utf16x::WidenPath(from).c_str(), utf16x::WidenPath(to).c_str(), 0)) return {};
  return sysError("rename " + from + " to", to, GetLastError());
}

errorx::Error RenameReplacing(const std::string& from, const std::string& to) {
  if (MoveFileExW(utf16x::WidenPath(from).c_str(), utf16x::WidenPath(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING)) {
    return {};
  }
  return sysError("rename " + from + " to", to, GetLastError());
}

errorx::Error Remove(const std::string& path) {
  if (DeleteFileW(utf16x::WidenPath(path).c_str())) return {};
  return sysError("remove", path, GetLastError());
}

errorx::Result<std::string> ReadWholeFile(const std::string& path) {
  // The share flags let other handles read, write or delete the file while it is being read.
  HANDLE h = CreateFileW(utf16x::WidenPath(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errorx::Fail(sysError("open", path, GetLastError()));
  std::string out;
  LARGE_INTEGER size{};
  // The size only sets the reservation. If GetFileSizeEx fails, reading still goes on.
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0) {
    out.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  // Read to the end, which may lie past the size seen at the start.
  char buf[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(h);
      return errorx::Fail(sysError("read", path, code));
    }
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) break;
    out.append(buf, got);
  }
  CloseHandle(h);
  return out;
}

errorx::Error WriteWholeFile(const std::string& path, std::string_view content) {
  // CREATE_ALWAYS cuts an existing file to zero length, so shorter content leaves no old bytes
  // behind.
  HANDLE h = CreateFileW(utf16x::WidenPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysError("create", path, GetLastError());
  while (!content.empty()) {
    // WriteFile takes a DWORD count, so at most 1 MiB goes in each call.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 20));
    DWORD put = 0;
    if (!::WriteFile(h, content.data(), chunk, &put, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(h);
      return sysError("write", path, code);
    }
    // Advances only by the bytes actually written, so a short write is continued rather than lost.
    content.remove_prefix(put);
  }
  // A failed close is reported as an error.
  if (!CloseHandle(h)) return sysError("close", path, GetLastError());
  return {};
}

Dir::Dir(std::string path, std::unique_ptr<Native> native)
    : path_(std::move(path)), native_(std::move(native)) {}
Dir::Dir(Dir&&) noexcept = default;
Dir& Dir::operator=(Dir&&) noexcept = default;
Dir::~Dir() = default;

errorx::Result<Dir> Dir::Open(const std::string& path) {
  auto info = Stat(path);
  if (!info) return errorx::Fail(info.error());
  // A path that exists but is not a folder gets a plain error, not ErrNotExist.
  if (!info->Dir) return errorx::Fail(errorx::New("open " + path + ": not a folder"));
  return Dir(path, std::make_unique<Native>());
}

errorx::Result<std::vector<std::string>> Dir::Names() {
  WIN32_FIND_DATAW data{};
  // The pattern is "<path>\*", which matches every entry of the folder.
  const std::wstring pattern = utf16x::WidenPath(joined(path_, "*"));
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                              nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return errorx::Fail(sysError("list", path_, GetLastError()));
  std::vector<std::string> names;
  do {
    const std::wstring_view n = data.cFileName;
    if (n == L"." || n == L"..") continue;
    names.push_back(utf16x::Narrow(data.cFileName));
  } while (FindNextFileW(h, &data));
  // Read before FindClose, which may change the last error. ERROR_NO_MORE_FILES means the whole
  // listing was read.
  const DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return errorx::Fail(sysError("list", path_, err));
  // Sorts by UTF-8 bytes, so "C.txt" (0x43) comes before "a.txt" (0x61).
  std::sort(names.begin(), names.end());
  return names;
}

errorx::Result<Info> Dir::StatChild(std::string_view name) const {
  // The error text names the joined path rather than the bare child name.
  const std::string p = joined(path_, name);
  return statWide(utf16x::WidenPath(p), p);
}

}  // namespace dirx
