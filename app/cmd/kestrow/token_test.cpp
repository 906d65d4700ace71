#include "app/cmd/kestrow/token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tools/testkit/testkit.h"

namespace kestrow {
namespace {

std::string Write(const testkit::TempDir& dir, const std::string& name, const std::string& text,
                  mode_t mode = 0600) {
  std::string path = dir.Join(name);
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(TokenTest, FromAFileWithoutItsLineBreak) {
  testkit::TempDir dir("token");
  auto t = ReadToken(Write(dir, "t", "abc123\n"), "from-env");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(*t, "abc123") << "the file wins over the environment";
}

TEST(TokenTest, FromTheEnvironmentWithoutAFile) {
  auto t = ReadToken("", " tok \n");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "tok");
}

TEST(TokenTest, RefusalsNameTheFileButNeverTheToken) {
  testkit::TempDir dir("token");
  struct Case {
    const char* name;
    std::string file;
    const char* env;
    const char* said;
  };
  const Case cases[] = {
      {"NoSource", "", nullptr, "KESTROW_TOKEN"},
      {"EmptyEnvironment", "", "  ", "no access token"},
      {"MissingFile", dir.Join("absent"), nullptr, "cannot read the token file"},
      {"EmptyFile", Write(dir, "empty", "\n"), nullptr, "is empty"},
      {"ReadableByOthers", Write(dir, "open", "s3cret", 0644), nullptr, "chmod 600"},
      {"TwoLines", Write(dir, "two", "s3cret\nmore"), nullptr, "more than one line"},
      {"Folder", dir.Path().string(), nullptr, "not a regular file"},
  };
  for (const auto& c : cases) {
    auto t = ReadToken(c.file, c.env);
    ASSERT_FALSE(t) << c.name;
    EXPECT_NE(t.error().Message().find(c.said), std::string::npos)
        << c.name << ": " << t.error().Message();
    EXPECT_EQ(t.error().Message().find("s3cret"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace kestrow
