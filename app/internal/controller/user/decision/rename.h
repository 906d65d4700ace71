// Renaming an item without ever replacing another.
#pragma once

#include <string>

#include "x/errorx/errorx.h"

namespace decision {

// "target exists": the new name is taken.
extern const errorx::Error errTargetExists;

// Renames from to to in one step; when to exists, nothing changes and the error wraps
// errTargetExists. Paths are UTF-8.
[[nodiscard]] errorx::Error renameNoReplace(const std::string& from, const std::string& to);

}  // namespace decision
