/*
 * Implements renameNoReplace on Windows with MoveFileExW, mapping an existing target to
 * errTargetExists and any other failure to an error carrying the Windows code.
 */
#include <windows.h>

#include <filesystem>
#include <string>

#include "app/internal/controller/user/decision/rename.h"

namespace decision {

const errorx::Error errTargetExists = errorx::Sentinel("target exists");

namespace {

// Reinterprets the UTF-8 bytes as char8_t so that std::filesystem decodes them as UTF-8 rather
// than the ANSI code page, then yields UTF-16 for the wide API.
std::wstring wide(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

}  // namespace

errorx::Error renameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
  if (::MoveFileExW(wide(from).c_str(), wide(to).c_str(), 0)) return {};
  const DWORD err = ::GetLastError();
  // Either code means the target name is taken.
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
    return errorx::WrapAs(errTargetExists, errorx::New(to));
  }
  return errorx::New("error renaming " + from + " to " + to + ": Windows error " +
                     std::to_string(err));
}

}  // namespace decision
