// The one file operation of the special-folder dressing that differs by platform: a file
// opened for reading and writing, shared with nobody, created hidden plus system when missing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "x/errorx/errorx.h"

namespace shell::detail {

class IniFile {
 public:
  // Opens path, creating it with the attributes hidden and system when it does not exist.
  // While it is open, a second Open of the same file fails (on Linux among programs that
  // take the same advisory lock).
  static errorx::Result<IniFile> Open(const std::string& path);

  IniFile(IniFile&& o) noexcept : h_(o.h_) { o.h_ = kNone; }
  IniFile& operator=(IniFile&&) = delete;
  IniFile(const IniFile&) = delete;
  ~IniFile() { Close(); }

  [[nodiscard]] errorx::Error SeekStart();
  // Cuts the file at the current position.
  [[nodiscard]] errorx::Error Truncate();
  [[nodiscard]] errorx::Error Write(std::string_view bytes);
  void Close();

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit IniFile(std::intptr_t h) : h_(h) {}
  std::intptr_t h_ = kNone;  // a descriptor on Linux, a HANDLE on Windows
};

}  // namespace shell::detail
