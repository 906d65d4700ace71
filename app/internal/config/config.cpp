/*
 * Builds the per-user paths from the profile folder: a fixed storage folder below home, then
 * authId below that. The storage folder and the system data base name are the same path, and
 * callers add suffixes to the latter. A missing profile folder is passed up unchanged.
 */
#include "app/internal/config/config.h"

namespace config {
namespace {

constexpr std::string_view kStorageFolder = "Vantoro-Drive";

}  // namespace

errorx::Result<std::string> GetStoragePathRoot() {
  auto home = UserHomeDir();
  if (!home) return errorx::Fail(home.error());
  return JoinPath(*home, kStorageFolder);
}

errorx::Result<std::string> GetStoragePathUser(std::string_view authId) {
  auto root = GetStoragePathRoot();
  if (!root) return errorx::Fail(root.error());
  return JoinPath(*root, authId);
}

errorx::Result<std::string> GetUserSystemDataPath(std::string_view authId) {
  auto root = GetStoragePathRoot();
  if (!root) return errorx::Fail(root.error());
  return JoinPath(*root, authId);
}

}  // namespace config
