/*
 * Opens a file for binary reading through C stdio and wraps the stream in an OsFile that serves
 * the File calls. OpenFile hands the open FILE* to OsFile, which closes it when destroyed. Read
 * and Seek work on the stream. Stat instead looks up the path again, so the size and time it
 * reports belong to whatever that path names at the moment of the call.
 */
#include <cstdio>
#include <filesystem>

#include "app/internal/api/api.h"

namespace api {
namespace {

class OsFile : public File {
 public:
  OsFile(std::FILE* f, std::filesystem::path path) : f_(f), path_(std::move(path)) {}
  // f_ is never null here, because OpenFile returns its error before constructing an OsFile.
  ~OsFile() override { std::fclose(f_); }

  errorx::Result<std::size_t> Read(std::span<std::byte> out) override {
    std::size_t n = std::fread(out.data(), 1, out.size(), f_);
    // A short count alone is not an error, because zero with no error flag set means end of file.
    // The error flag is cleared so that a later read does not report the same stale failure.
    if (n == 0 && std::ferror(f_)) {
      std::clearerr(f_);
      return errorx::Fail(errorx::New("error reading " + path_.string()));
    }
    return n;
  }

  errorx::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
#ifdef _WIN32
    int rc = _fseeki64(f_, offset, whence);
    // A failed seek leaves pos at -1, so the single check below covers both a failed seek and a
    // failed tell.
    std::int64_t pos = rc == 0 ? _ftelli64(f_) : -1;
#else
    int rc = fseeko(f_, static_cast<off_t>(offset), whence);
    std::int64_t pos = rc == 0 ? static_cast<std::int64_t>(ftello(f_)) : -1;
#endif
    if (rc != 0 || pos < 0) return errorx::Fail(errorx::New("error seeking " + path_.string()));
    return pos;
  }

  errorx::Result<Info> Stat() override {
    std::error_code ec;
    Info info;
    info.name = path_.filename().string();
    info.size = std::filesystem::file_size(path_, ec);
    if (ec)
      return errorx::Fail(
          errorx::New("error reading size of " + path_.string() + ": " + ec.message()));
    auto mtime = std::filesystem::last_write_time(path_, ec);
    if (ec)
      return errorx::Fail(
          errorx::New("error reading time of " + path_.string() + ": " + ec.message()));
    // Converts the file clock to the system clock, then casts to nanoseconds.
    info.modifiedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::file_clock::to_sys(mtime));
    return info;
  }

 private:
  std::FILE* f_;
  std::filesystem::path path_;
};

}  // namespace

errorx::Result<std::unique_ptr<File>> OpenFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return errorx::Fail(errorx::New("error opening " + path));
  return std::unique_ptr<File>(std::make_unique<OsFile>(f, path));
}

}  // namespace api
