// The log file's platform part: opens the file for appending, creating it when missing.
// Internal to applog.
#pragma once

#include <cstdio>
#include <filesystem>

#include "x/errorx/errorx.h"

namespace applog {

// Opens file for appending (created with permissions 0644 on Linux). On Windows the name is
// used as UTF-16 in its long form (past MAX_PATH too) and other programs may read, append to,
// rename or delete the file while it is open, as they expect of a log file they follow or rotate.
// The caller closes the stream.
errorx::Result<std::FILE*> OpenAppend(const std::filesystem::path& file);

}  // namespace applog
