/*
 * Table tests for the filepathx functions, with rows in both styles wherever the rules differ.
 * Every row gives an input and the exact expected string, and a failure prints the input.
 */
#include "x/filepathx/filepathx.h"

#include <gtest/gtest.h>

namespace filepathx {
namespace {

constexpr Style kW = Style::kWindows;
constexpr Style kS = Style::kSlash;

// One row of input and expected output, shared by the Clean, VolumeName, Base and Dir tables.
struct Case {
  Style style;
  std::string_view in;
  std::string_view want;
};

// Covers a ".." right after a root, stacked ".." in relative paths, a UNC volume that keeps its
// root separator when everything after it cancels, and the drive-colon guard.
TEST(CleanTest, Table) {
  const Case cases[] = {
      {kS, "", "."},
      {kS, "/", "/"},
      {kS, "a//b/./c/", "a/b/c"},
      {kS, "/../a/..", "/"},
      {kS, "../../a", "../../a"},
      {kS, "a/../../b", "../b"},
      {kS, "/home/u/Drive/", "/home/u/Drive"},
      {kS, "a\\b", "a\\b"},  // a backslash is a plain character here
      {kW, "", "."},
      {kW, "C:", "C:."},
      {kW, "C:\\", "C:\\"},
      {kW, "C:/a//b/./c/..", "C:\\a\\b"},
      {kW, "C:\\Users\\u\\Drive\\\\home\\a\\b.txt", "C:\\Users\\u\\Drive\\home\\a\\b.txt"},
      {kW, "C:\\..\\..\\x", "C:\\x"},
      {kW, "C:a\\..\\..\\b", "C:..\\b"},
      {kW, "\\\\host\\share", "\\\\host\\share"},
      {kW, "//host/share/a/../b", "\\\\host\\share\\b"},
      {kW, "\\\\host\\share\\..\\..", "\\\\host\\share\\"},
      {kW, "\\a\\.\\b\\", "\\a\\b"},
      {kW, "a\\..\\c:", ".\\c:"},  // must not turn into the drive "c:"
      {kW, "c:x", "c:x"},
  };
  // The style is printed as 0 or 1 in a failure message.
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.style, c.in), c.want) << static_cast<int>(c.style) << " " << c.in;
  }
}

// Drive letters must be ASCII letters. UNC names need both a host and a share, with no doubled
// separator and no leading '.'. The slash style never has a volume.
TEST(VolumeNameTest, Table) {
  const Case cases[] = {
      {kW, "C:\\a", "C:"},
      {kW, "z:", "z:"},
      {kW, "1:\\a", ""},
      {kW, "\\\\host\\share\\a", "\\\\host\\share"},
      {kW, "//host/share", "//host/share"},
      {kW, "\\\\host", ""},
      {kW, "\\\\host\\\\share", ""},
      {kW, "\\\\.\\x\\y", ""},
      {kW, "\\a\\b", ""},
      {kS, "C:/a", ""},
      {kS, "//host/share", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(VolumeName(c.style, c.in), c.want) << c.in;
}

// A bare volume has no element after it, so Base returns the separator alone.
TEST(BaseTest, Table) {
  const Case cases[] = {
      {kS, "", "."},
      {kS, "/", "/"},
      {kS, "///", "/"},
      {kS, "/home/a/b.txt", "b.txt"},
      {kS, "/home/a/", "a"},
      {kS, "a", "a"},
      {kW, "C:\\Users\\u\\x.txt", "x.txt"},
      {kW, "C:/Users/u/", "u"},
      {kW, "C:\\", "\\"},
      {kW, "C:", "\\"},
      {kW, "\\\\host\\share", "\\"},
      {kW, "\\\\host\\share\\f", "f"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base(c.style, c.in), c.want) << c.in;
}

// The UNC rows show Dir keeping the volume: with a file after it the root separator stays, and
// with nothing after it the volume alone comes back.
TEST(DirTest, Table) {
  const Case cases[] = {
      {kS, "/a", "/"},
      {kS, "/", "/"},
      {kS, "a", "."},
      {kS, "", "."},
      {kS, "/home/a/b.txt", "/home/a"},
      {kS, "/home//a/", "/home/a"},
      {kW, "C:\\Users\\u\\x.txt", "C:\\Users\\u"},
      {kW, "C:\\x", "C:\\"},
      {kW, "C:x", "C:."},
      {kW, "x", "."},
      {kW, "\\\\host\\share\\f", "\\\\host\\share\\"},
      {kW, "\\\\host\\share", "\\\\host\\share"},
      {kW, "C:/a/b", "C:\\a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dir(c.style, c.in), c.want) << c.in;
}

// Join takes a span, so each row keeps its elements in a vector that the span views.
TEST(JoinTest, Table) {
  struct JoinCase {
    Style style;
    std::vector<std::string_view> elems;
    std::string_view want;
  };
  const JoinCase cases[] = {
      {kS, {}, ""},
      {kS, {"", ""}, ""},
      {kS, {"/home", "a", "b.txt"}, "/home/a/b.txt"},
      {kS, {"/home/", "/a/", "../b"}, "/home/b"},
      {kS, {"", "a"}, "a"},
      {kS, {"/home/u/Drive", "/"}, "/home/u/Drive"},
      {kW, {"C:\\Users\\u\\Drive", "\\home\\a\\b.txt"}, "C:\\Users\\u\\Drive\\home\\a\\b.txt"},
      {kW, {"C:\\Users\\u\\Drive", "\\"}, "C:\\Users\\u\\Drive"},
      {kW, {"C:", "f"}, "C:f"},
      {kW, {"C:", "\\f"}, "C:\\f"},
      {kW, {"\\", "\\host", "share"}, "\\host\\share"},  // never a UNC name by accident
      {kW, {"\\\\host\\share", "a"}, "\\\\host\\share\\a"},
      {kW, {"a", "", "b"}, "a\\b"},
      {kW, {"C:\\d", "..", "..", "x"}, "C:\\x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Join(c.style, c.elems), c.want) << c.elems.size() << " " << c.want;
  }
}

// The slash style leaves a backslash untouched in both directions; only the Windows style
// rewrites.
TEST(SlashConversionTest, OnlyWindowsStyleConverts) {
  EXPECT_EQ(FromSlash(kW, "/home/a"), "\\home\\a");
  EXPECT_EQ(ToSlash(kW, "C:\\a\\b"), "C:/a/b");
  EXPECT_EQ(FromSlash(kS, "/home/a\\b"), "/home/a\\b");
  EXPECT_EQ(ToSlash(kS, "/home/a\\b"), "/home/a\\b");
}

}  // namespace
}  // namespace filepathx
