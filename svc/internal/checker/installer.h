// The downloaded installer on disk, handled so that what is verified is what runs.
//
// Downloads go into a folder of the temporary folder that only the service's account can write
// (created on first use; an existing one that others could write, or that is a link, is
// refused). The file is created without following links and stays open: it is filled, sealed
// (no writable handle is left), read back through the sealed handle for verification, and run
// from that same handle, so nothing can swap the bytes between the check and the start.
//
// A File belongs to one task.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "x/errorx/errorx.h"

namespace checker::installer {

// The private download folder below base (normally the temporary folder).
errorx::Result<std::filesystem::path> PrivateFolder(const std::filesystem::path& base);

// The temporary folder of the account the program runs as.
std::filesystem::path TempFolder();

class File {
 public:
  // Creates or truncates the file; a link in its place is not followed but refused.
  static errorx::Result<File> Create(const std::filesystem::path& path);
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  ~File();

  const std::filesystem::path& Path() const { return path_; }

  // Appends bytes (before Seal).
  errorx::Result<void> Write(std::span<const std::byte> data);
  // Ends writing: afterwards only a read-only handle to the same file remains.
  errorx::Result<void> Seal();
  // The whole content, read through the sealed handle.
  errorx::Result<std::string> ReadAll();
  // Runs the sealed file with the single argument arg and does not wait for it to end; fails
  // when the program could not be started.
  errorx::Result<void> Start(std::string_view arg);

  struct Handle;

 private:
  File(std::filesystem::path path, std::unique_ptr<Handle> handle);
  std::filesystem::path path_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace checker::installer
