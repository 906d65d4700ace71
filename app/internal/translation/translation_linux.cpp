#include <cstdlib>

#include "app/internal/translation/translation.h"

namespace translation {

// The order the C library itself uses for messages: LANGUAGE is a ":"-separated list of
// preferences, then the first set of LC_ALL, LC_MESSAGES and LANG. "C" and "POSIX" name no
// language and are passed over.
std::vector<std::string> PreferredUILanguages() {
  std::vector<std::string> out;
  auto add = [&out](std::string_view name) {
    if (name.empty() || name == "C" || name == "POSIX" || name.starts_with("C.")) return;
    out.emplace_back(name);
  };
  if (const char* language = std::getenv("LANGUAGE")) {
    std::string_view rest = language;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      add(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(var); value != nullptr && *value != '\0') {
      add(value);
      break;
    }
  }
  return out;
}

}  // namespace translation
