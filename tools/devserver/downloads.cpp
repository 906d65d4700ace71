/*
 * Keeps the download area's files in memory, in a map keyed by exact relative path and guarded by
 * one mutex. Publish overwrites an existing entry, Remove of an absent path does nothing, and Get
 * returns a copy or nullopt.
 */
#include "tools/devserver/downloads.h"

namespace devserver {

void Downloads::Publish(const std::string& relativePath, std::string content) {
  std::lock_guard lock(mu_);
  files_[relativePath] = std::move(content);
}

void Downloads::Remove(const std::string& relativePath) {
  std::lock_guard lock(mu_);
  files_.erase(relativePath);
}

std::optional<std::string> Downloads::Get(const std::string& relativePath) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(relativePath);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

}  // namespace devserver
