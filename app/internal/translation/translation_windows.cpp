#include <windows.h>

#include "app/internal/translation/translation.h"

namespace translation {

// GetUserPreferredUILanguages with MUI_LANGUAGE_NAME gives a double-zero-terminated list of
// names such as "fr-CA". Language names are ASCII, so each UTF-16 unit maps to one byte.
std::vector<std::string> PreferredUILanguages() {
  ULONG count = 0;
  ULONG size = 0;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) {
    return {};
  }
  std::wstring buffer(size, L'\0');
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &size)) return {};
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < buffer.size() && buffer[i] != L'\0') {
    std::string name;
    for (; i < buffer.size() && buffer[i] != L'\0'; ++i) {
      name.push_back(buffer[i] < 0x80 ? static_cast<char>(buffer[i]) : '?');
    }
    out.push_back(std::move(name));
    ++i;
  }
  return out;
}

}  // namespace translation
