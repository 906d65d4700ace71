/*
 * Table-driven test of pem::Decode covering surrounding text, CRLF line ends, header lines, and
 * each way a block becomes invalid.
 */
#include "svc/internal/packager/pem.h"

#include <gtest/gtest.h>

namespace {

// Reads decoded bytes back as text so that bodies compare against plain strings.
std::string Text(const std::vector<std::byte>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(PemTest, DecodesEachBlock) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> bodies;  // "!" marks an invalid block
  };
  // Each expected body is the decoded base64 of its block; for example, aGVs followed by bG8=
  // joins and decodes to "hello".
  const Case cases[] = {
      {"TwoBlocksWithTextAround",
       "junk\n-----BEGIN CERTIFICATE-----\naGVs\nbG8=\n-----END CERTIFICATE-----\nmid\n"
       "-----BEGIN CERTIFICATE-----\nd29ybGQ=\n-----END CERTIFICATE-----\n",
       {"hello", "world"}},
      {"WindowsLineEnds", "-----BEGIN X-----\r\naGk=\r\n-----END X-----\r\n", {"hi"}},
      {"HeadersSkipped",
       "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\n\naGk=\n-----END X-----",
       {"hi"}},
      {"MissingEnd", "-----BEGIN X-----\naGk=\n", {"!"}},
      {"EndOfAnotherType", "-----BEGIN X-----\naGk=\n-----END Y-----\n", {"!"}},
      {"NotBase64", "-----BEGIN X-----\na*k=\n-----END X-----\n", {"!"}},
      {"DataAfterPadding", "-----BEGIN X-----\naG=k\n-----END X-----\n", {"!"}},
      {"NoBlocks", "just text\n", {}},
  };
  for (const auto& c : cases) {
    auto blocks = packager::pem::Decode(c.text);
    // ASSERT ends the test on a count mismatch, so bodies[i] is never read out of range.
    ASSERT_EQ(blocks.size(), c.bodies.size()) << c.name;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (c.bodies[i] == "!") {
        EXPECT_FALSE(blocks[i].valid) << c.name;
      } else {
        EXPECT_TRUE(blocks[i].valid) << c.name;
        EXPECT_EQ(Text(blocks[i].body), c.bodies[i]) << c.name;
      }
    }
  }
}

}  // namespace
