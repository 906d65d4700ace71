// Metadata answers of the file API server. An answer either fails to decode or gives an item;
// a folder listing the client accepted must survive the remote tree cache file unchanged, since
// the cache stores exactly what the server said, less the entries whose names cannot be local
// names (the client leaves those out before it keeps a listing).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/api/wire.h"
#include "app/internal/controller/user/remotefs/cache.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto item = api::decodeMetadata(body, "/home/folder");
  if (!item) return 0;
  const api::Folder* folder = item->AsFolder();
  if (folder == nullptr) return 0;

  auto usable = std::make_shared<api::Folder>(*folder);
  std::erase_if(usable->Children, [](const api::FolderChild& c) {
    return !remotefs::validLocalName(c.GetLocalName());
  });
  remotefs::cacheObject root;
  root.Folder = usable;
  const std::string encoded = remotefs::encodeCache(&root);
  auto back = remotefs::decodeCache(encoded);
  fuzz::Check(back.has_value(), "an accepted listing can be cached",
              back ? std::string_view(encoded) : std::string_view(back.error().Message()));
  fuzz::Check(*back != nullptr && (*back)->Folder != nullptr, "the cached listing is kept");
  fuzz::Check(!(*back)->Folder->IsChanged(*usable), "the cached listing equals the answer",
              encoded);
  fuzz::Check(remotefs::encodeCache(back->get()) == encoded, "encoding is stable", encoded);
  return 0;
}
