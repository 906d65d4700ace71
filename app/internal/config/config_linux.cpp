/*
 * Linux parts of config: home comes from $HOME, and an unset or empty value is an error. Paths are
 * joined with '/', which is added only when dir does not already end in it.
 */
#include <cstdlib>

#include "app/internal/config/config.h"

namespace config {

errorx::Result<std::string> UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return errorx::Fail(errorx::New("$HOME is not defined"));
  return std::string(home);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace config
