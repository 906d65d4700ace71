// The download area of the development server: the release manifest, installers and their
// signatures under "/oskel-desktop/", served without a token like a public download site.
//
// Tests publish files in-process with Publish; a running devserver program takes them through
// the control interface (PUT "/control/v1/downloads/<relative path>" with the content as body).
// Files live in memory and are looked up by their exact relative path, so no request can reach
// anything else. Safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace devserver {

class Downloads {
 public:
  // The URL path prefix of the area.
  static constexpr const char* kPrefix = "/oskel-desktop/";

  // Publishes (or replaces) the file at the path relative to kPrefix, e.g. "updates.json".
  void Publish(const std::string& relativePath, std::string content);
  void Remove(const std::string& relativePath);
  std::optional<std::string> Get(const std::string& relativePath) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;  // guarded by mu_
};

}  // namespace devserver
