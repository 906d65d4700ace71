// Path cleaning. A request path is cleaned before it is sent: the result starts with "/" and
// holds no "." or ".." element and no empty element, so no request reaches above the item it
// names (a shared entry's local name turned back into its id included). Cleaning is not meant
// to be repeated: each pass takes one more extension off a shared entry's name. A remote path
// turned into a local one never leaves the storage folder, by POSIX and by Windows rules.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/internal/api/wire.h"
#include "app/internal/controller/user/path/path.h"
#include "fuzz/check.h"

namespace {

void CheckRequestPath(std::string_view in) {
  const std::string cleaned = api::cleanPath(in);
  fuzz::Check(!cleaned.empty() && cleaned.front() == '/', "a cleaned path starts with /", cleaned);
  if (cleaned != "/") {
    fuzz::Check(cleaned.back() != '/', "no trailing /", cleaned);
    std::size_t start = 1;
    while (start <= cleaned.size()) {
      std::size_t end = cleaned.find('/', start);
      if (end == std::string::npos) end = cleaned.size();
      const std::string_view element = std::string_view(cleaned).substr(start, end - start);
      fuzz::Check(!element.empty() && element != "." && element != "..",
                  "no empty, . or .. element", cleaned);
      start = end + 1;
    }
  }
}

void CheckLocalPath(const std::string& remote, const std::string& storage, filepathx::Style style,
                    char sep) {
  const std::string local = path::RemotePath(remote, storage, style).ToLocalPath().String();
  const bool inside = local == storage || (local.size() > storage.size() &&
                                           local.compare(0, storage.size(), storage) == 0 &&
                                           local[storage.size()] == sep);
  fuzz::Check(inside, "a local path stays in the storage folder", local);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  CheckRequestPath(in);
  CheckLocalPath(in, "/home/user/Drive", filepathx::Style::kSlash, '/');
  CheckLocalPath(in, "C:\\Users\\u\\Vantoro-Drive\\acct", filepathx::Style::kWindows, '\\');
  return 0;
}
