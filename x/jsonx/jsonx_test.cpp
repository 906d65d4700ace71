/*
 * Checks AppendQuoted in both escape modes against exact expected text, and UTF8SequenceLength
 * against the edge cases of well-formed UTF-8.
 */
#include "x/jsonx/jsonx.h"

#include <gtest/gtest.h>

namespace jsonx {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string minimal;
  std::string htmlSafe;
};

TEST(AppendQuotedTest, EscapesWhatJsonAndHtmlReadersNeed) {
  // The NUL row passes an explicit length, since building it from the literal alone would end the
  // string at that byte.
  const Case cases[] = {
      {"plain", "a.txt", R"("a.txt")", R"("a.txt")"},
      {"quote and backslash", "W/\"a\\b\"", R"("W/\"a\\b\"")", R"("W/\"a\\b\"")"},
      {"controls", std::string("\n\r\t\b\f\x01\x1f", 7), R"("\n\r\t\b\f\u0001\u001f")",
       R"("\n\r\t\b\f\u0001\u001f")"},
      {"html", "<a>&", R"("<a>&")", R"("\u003ca\u003e\u0026")"},
      {"utf-8 kept", "caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"",
       "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "\"a\xe2\x80\xa8"
       "b\xe2\x80\xa9\"",
       R"("a\u2028b\u2029")"},
      {"invalid bytes", "a\xff\xc3(\xed\xa0\x80", R"("a\ufffd\ufffd(\ufffd\ufffd\ufffd")",
       R"("a\ufffd\ufffd(\ufffd\ufffd\ufffd")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")", R"("a\u0000b")"},
  };
  for (const Case& c : cases) {
    std::string minimal, html;
    AppendQuoted(minimal, c.in);
    AppendQuoted(html, c.in, Escape::kHTMLSafe);
    EXPECT_EQ(minimal, c.minimal) << c.name;
    EXPECT_EQ(html, c.htmlSafe) << c.name;
  }
}

// The last two cases bracket U+10FFFF: F4 8F BF BF is the largest accepted sequence, and F4 90 80
// 80 is one past it.
TEST(UTF8SequenceLengthTest, RejectsOverlongSurrogatesAndTooLarge) {
  EXPECT_EQ(UTF8SequenceLength("a", 0), 1u);
  EXPECT_EQ(UTF8SequenceLength("\xc3\xa9", 0), 2u);
  EXPECT_EQ(UTF8SequenceLength("\xc0\xaf", 0), 0u);          // overlong "/"
  EXPECT_EQ(UTF8SequenceLength("\xe0\x80\xaf", 0), 0u);      // overlong
  EXPECT_EQ(UTF8SequenceLength("\xed\xa0\x80", 0), 0u);      // surrogate
  EXPECT_EQ(UTF8SequenceLength("\xf4\x90\x80\x80", 0), 0u);  // above U+10FFFF
  EXPECT_EQ(UTF8SequenceLength("\xf4\x8f\xbf\xbf", 0), 4u);
}

}  // namespace
}  // namespace jsonx
