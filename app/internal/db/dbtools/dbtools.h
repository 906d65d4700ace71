// Package dbtools: small helpers for the database files.
#pragma once

#include <string>

#include "x/errorx/errorx.h"

namespace dbtools {

// Gives the file exactly the attributes hidden and system (6); returns the system's error.
errorx::Result<void> SetAsSystemFile(const std::string& path);

}  // namespace dbtools
