// Metadata answers of the file API server. An answer either fails to decode or gives an item;
// a folder listing the client accepted must survive the remote tree cache file unchanged, since
// the cache stores exactly what the server said.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/internal/api/wire.h"
#include "app/internal/controller/user/remotefs/cache.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto item = api::decodeMetadata(body, "/home/folder");
  if (!item) return 0;
  const api::Folder* folder = item->AsFolder();
  if (folder == nullptr) return 0;

  remotefs::cacheObject root;
  root.Folder = std::make_shared<const api::Folder>(*folder);
  const std::string encoded = remotefs::encodeCache(&root);
  auto back = remotefs::decodeCache(encoded);
  fuzz::Check(back.has_value(), "an accepted listing can be cached",
              back ? std::string_view(encoded) : std::string_view(back.error().Message()));
  fuzz::Check(*back != nullptr && (*back)->Folder != nullptr, "the cached listing is kept");
  fuzz::Check(!(*back)->Folder->IsChanged(*folder), "the cached listing equals the answer",
              encoded);
  fuzz::Check(remotefs::encodeCache(back->get()) == encoded, "encoding is stable", encoded);
  return 0;
}
