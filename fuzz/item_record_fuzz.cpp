// Item records of the item database: a record that decodes holds a known committed state, and
// encodes to text that decodes to an equal record; encoding that record gives the same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/internal/db/model/model.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = model::JSONToFileSystemItem(text);
  if (!first) return 0;
  // The committed state has three values; anything else must have been refused.
  const auto commited = static_cast<unsigned>(first->Commited);
  fuzz::Check(commited <= 2, "a decoded commited flag is 0, 1 or 2");
  const std::string encoded = first->JSONEncode();
  auto second = model::JSONToFileSystemItem(encoded);
  fuzz::Check(second.has_value(), "an encoded record decodes", encoded);
  fuzz::Check(*second == *first, "decode, encode, decode gives the same record", encoded);
  fuzz::Check(second->JSONEncode() == encoded, "encoding is stable", encoded);
  return 0;
}
