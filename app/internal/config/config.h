// Package config: where a user's files live on disk.
//
// home is the current user's profile folder on Windows and $HOME on Linux. Below it the folder
// "Vantoro-Drive" holds, for the account id A, the default sync-root folder A and the files
// formed from the system data path by a suffix (A.db, A.db.lock, A-cache.json). Paths are UTF-8
// and joined with the platform's separator. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "x/errorx/errorx.h"

namespace config {

// home/Vantoro-Drive. The only error is that the profile folder cannot be determined.
errorx::Result<std::string> GetStoragePathRoot();
// home/Vantoro-Drive/authId: the user's default storage folder.
errorx::Result<std::string> GetStoragePathUser(std::string_view authId);
// home/Vantoro-Drive/authId: the base name of the user's database and cache files.
errorx::Result<std::string> GetUserSystemDataPath(std::string_view authId);

// Platform parts.
errorx::Result<std::string> UserHomeDir();
// Joins two path pieces with the platform's separator.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace config
