/*
 * Builds the User-Agent text once, on first use, and returns that same string thereafter.
 */
#include "common/config/config.h"

#include "common/version/version.h"

namespace commonconfig {

const std::string& UserAgent() {
  static const std::string text = "Vantoro Kestrow Desktop/" + std::string(version::Text());
  return text;
}

}  // namespace commonconfig
