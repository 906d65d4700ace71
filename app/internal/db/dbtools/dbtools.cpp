/*
 * Sets a file's hidden and system attributes together through fileattr and passes its result back.
 */
#include "app/internal/db/dbtools/dbtools.h"

#include "x/windowsx/fileattr/fileattr.h"

namespace dbtools {

errorx::Result<void> SetAsSystemFile(const std::string& path) {
  return fileattr::Set(path, fileattr::kHidden | fileattr::kSystem);
}

}  // namespace dbtools
