// The remote tree cache file: any text either fails to decode or decodes to a tree whose
// encoding decodes to the same tree again (encode, decode, encode gives the same text).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/internal/controller/user/remotefs/cache.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = remotefs::decodeCache(text);
  if (!first) return 0;
  const std::string encoded = remotefs::encodeCache(first->get());
  auto second = remotefs::decodeCache(encoded);
  fuzz::Check(second.has_value(), "an encoded cache decodes", encoded);
  fuzz::Check(remotefs::encodeCache(second->get()) == encoded, "encoding is stable", encoded);
  return 0;
}
