// Collecting a batch of file-system events.
#include <algorithm>

#include "app/internal/controller/user/discover/events.h"

namespace discover {

bool coveredByRemoval(filepathx::Style style, std::string_view name, std::string_view removed) {
  if (!name.starts_with(removed)) return false;
  // Only whole elements: removing "/d" says nothing about "/dx".
  return name.size() == removed.size() || filepathx::IsSeparator(style, name[removed.size()]) ||
         (!removed.empty() && filepathx::IsSeparator(style, removed.back()));
}

bool addToBatch(filepathx::Style style, std::vector<windowsx::FSEvent>& batch,
                const windowsx::FSEvent& e) {
  const bool removal = e.Op == windowsx::Remove;
  if (removal) {
    std::erase_if(batch, [&](const windowsx::FSEvent& earlier) {
      return earlier.Op == windowsx::Remove && coveredByRemoval(style, earlier.Name, e.Name);
    });
  }
  batch.push_back(e);
  return removal;
}

}  // namespace discover
