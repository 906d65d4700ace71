/*
 * Reads files on Windows through one handle, with NOMINMAX defined first so that windows.h does
 * not define min and max macros that would clash with std::min. OpenFile widens the UTF-8 path and
 * opens it with CreateFileW, sharing read, write and delete, then hands the handle to osFile.
 * osFile closes the handle when destroyed and cannot be copied, so the handle is closed once.
 * Read, Seek and Stat go through the handle. Stat turns the FILETIME into Unix seconds plus
 * nanoseconds, and errors carry the system's own message text.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "app/internal/api/api.h"
#include "x/utf16x/utf16x.h"

namespace api {
namespace {

errorx::Error sysError(const char* what, const std::string& path, DWORD code) {
  // The zeroed 512-byte buffer holds the message. If FormatMessageA finds no text, len is 0 and
  // text starts empty.
  char buf[512] = {};
  const DWORD len = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, buf, sizeof buf, nullptr);
  std::string text(buf, len);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return errorx::New(std::string(what) + " " + path + ": " + text);
}

std::string baseName(const std::string& path) {
  // Either separator counts, so "C:\dir/a.txt" gives "a.txt".
  auto sep = path.find_last_of("\\/");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochInFileTime = 116444736000000000;

// A file opened once; reads, seeks and the size and time all go through the one handle.
class osFile : public File {
 public:
  osFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~osFile() override { CloseHandle(h_); }
  osFile(const osFile&) = delete;
  osFile& operator=(const osFile&) = delete;

  errorx::Result<std::size_t> Read(std::span<std::byte> out) override {
    // 1u << 30 (1073741824) always fits in a DWORD. A larger span gets a short read, and the
    // caller reads again.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
    DWORD got = 0;
    // A synchronous ReadFile at end of file succeeds with got set to 0, which is returned as end
    // of file.
    if (!ReadFile(h_, out.data(), want, &got, nullptr)) {
      return errorx::Fail(sysError("error reading", path_, GetLastError()));
    }
    return static_cast<std::size_t>(got);
  }

  errorx::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    // Any whence other than SEEK_SET or SEEK_CUR is treated as FILE_END.
    DWORD method = whence == SEEK_SET ? FILE_BEGIN : whence == SEEK_CUR ? FILE_CURRENT : FILE_END;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER pos;
    if (!SetFilePointerEx(h_, distance, &pos, method)) {
      return errorx::Fail(sysError("error seeking", path_, GetLastError()));
    }
    return static_cast<std::int64_t>(pos.QuadPart);
  }

  errorx::Result<Info> Stat() override {
    BY_HANDLE_FILE_INFORMATION fi;
    if (!GetFileInformationByHandle(h_, &fi)) {
      return errorx::Fail(sysError("error reading size and time of", path_, GetLastError()));
    }
    Info info;
    info.name = baseName(path_);
    // Joins the high and low 32-bit halves of the size.
    info.size = (static_cast<std::uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
    const std::int64_t ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(fi.ftLastWriteTime.dwHighDateTime) << 32) |
        fi.ftLastWriteTime.dwLowDateTime);
    // Whole seconds and the rest apart: a count of nanoseconds would overflow after 2262.
    const std::int64_t sinceUnix = ticks - kUnixEpochInFileTime;
    // FILETIME counts 100 ns ticks. For example, sinceUnix = 15000000 gives secs 1 and rest
    // 5000000, which is 500000000 ns.
    std::int64_t secs = sinceUnix / 10000000;
    std::int64_t rest = sinceUnix % 10000000;
    // Division truncates toward zero, so a time before 1970 is moved down one second. For example,
    // -5000000 becomes secs -1 and rest 5000000, which is -1 s + 0.5 s.
    if (rest < 0) {
      rest += 10000000;
      --secs;
    }
    info.modifiedAt = Instant{std::chrono::sys_seconds(std::chrono::seconds(secs)),
                              static_cast<std::int32_t>(rest * 100)};
    return info;
  }

 private:
  HANDLE h_;
  std::string path_;
};

}  // namespace

errorx::Result<std::unique_ptr<File>> OpenFile(const std::string& path) {
  // Other programs may go on reading, writing, renaming or deleting the file while it is
  // uploaded, as they expect of any reader; a change of size fails the upload instead.
  HANDLE h = CreateFileW(utf16x::WidenPath(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return errorx::Fail(sysError("error opening", path, GetLastError()));
  }
  return std::unique_ptr<File>(std::make_unique<osFile>(h, path));
}

}  // namespace api
