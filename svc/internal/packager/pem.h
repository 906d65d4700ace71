// Splits a PEM text into its blocks and decodes their base64 bodies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace packager::pem {

struct Block {
  std::string type;             // the word(s) after "BEGIN ", e.g. "CERTIFICATE"
  std::vector<std::byte> body;  // the decoded bytes
  bool valid = true;            // false when the body is not base64 or the END line is missing
};

// Every "-----BEGIN X-----" ... "-----END X-----" block, in order. Text outside blocks is
// ignored, as are header lines ("Name: value") at the start of a block.
std::vector<Block> Decode(std::string_view text);

}  // namespace packager::pem
