/*
 * Implements renameNoReplace on Linux with renameat2 and RENAME_NOREPLACE, so the kernel refuses
 * the rename atomically when the target exists.
 */
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

#include "app/internal/controller/user/decision/rename.h"

namespace decision {

const errorx::Error errTargetExists = errorx::Sentinel("target exists");

errorx::Error renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // errno is saved at once, before building the messages can change it.
  const int err = errno;
  if (err == EEXIST) return errorx::WrapAs(errTargetExists, errorx::New(to));
  return errorx::New("error renaming " + from + " to " + to + ": " + std::strerror(err));
}

}  // namespace decision
