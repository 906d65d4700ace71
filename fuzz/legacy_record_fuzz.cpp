// Records of the earlier path-keyed database layout, as the migration reads them: any text is
// either refused or gives a record with a known committed state; nothing else (no crash, no
// unbounded recursion).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/internal/db/olddb/olddb.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto item = olddb::JSONToFileSystemItem(text);
  if (item) {
    fuzz::Check(static_cast<unsigned>(item->Commited) <= 2, "a decoded commited flag is 0, 1 or 2");
    for (const auto& child : item->Children) {
      fuzz::Check(child.size() <= size, "a child path comes from the record", child);
    }
  }
  return 0;
}
