/*
 * Checks where ReadToken takes its token from, and that each refusal names its cause without ever
 * echoing the token text. Cases that need a private file are skipped when NoPrivateFilesReason
 * reports that the test environment cannot make one.
 */
#include "app/cmd/kestrow/token.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "tools/testkit/testkit.h"

namespace kestrow {
namespace {

// Writes in binary mode so no line endings are translated, then sets who may read the file;
// EXPECT_FALSE checks that setting the readers succeeded.
std::string Write(const testkit::TempDir& dir, const std::string& name, const std::string& text,
                  testkit::Readers readers = testkit::Readers::kOwnerOnly) {
  std::string path = dir.Join(name);
  std::ofstream(path, std::ios::binary) << text;
  EXPECT_FALSE(testkit::SetReaders(path, readers));
  return path;
}

// How the refusal of a shared token file tells the user to make it private.
#ifdef _WIN32
constexpr const char* kMakePrivate = "may be read by other users; make it private with icacls";
#else
constexpr const char* kMakePrivate = "may be read by other users; make it private with chmod 600";
#endif

TEST(TokenTest, FromAFileWithoutItsLineBreak) {
  if (auto why = testkit::NoPrivateFilesReason(); !why.empty()) GTEST_SKIP() << why;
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
    bool privateFile = false;  // the file must be private for the check to come this far
  };
  // The order of checks decides which text appears. "ReadableByOthers" holds a valid token but
  // fails on permissions first, "TooLarge" is 65537 bytes, one past the limit, and "Folder" passes
  // a directory, refused as not a regular file.
  const Case cases[] = {
      {"NoSource", "", nullptr, "KESTROW_TOKEN"},
      {"EmptyEnvironment", "", "  ", "no access token"},
      {"MissingFile", dir.Join("absent"), nullptr, "cannot read the token file"},
      {"EmptyFile", Write(dir, "empty", "\n"), nullptr, "is empty", true},
      {"ReadableByOthers", Write(dir, "open", "s3cret", testkit::Readers::kEveryone), nullptr,
       kMakePrivate},
      {"TooLarge", Write(dir, "large", std::string(64 * 1024 + 1, 'x')), nullptr, "too large",
       true},
      {"TwoLines", Write(dir, "two", "s3cret\nmore"), nullptr, "more than one line", true},
      {"Folder", dir.Path().string(), nullptr, "not a regular file"},
  };
  const std::string noPrivate = testkit::NoPrivateFilesReason();
  for (const auto& c : cases) {
    if (c.privateFile && !noPrivate.empty()) {
      std::cout << "skipping " << c.name << ": " << noPrivate << "\n";
      continue;
    }
    auto t = ReadToken(c.file, c.env);
    ASSERT_FALSE(t) << c.name;
    EXPECT_NE(t.error().Message().find(c.said), std::string::npos)
        << c.name << ": " << t.error().Message();
    // Only cases whose file holds "s3cret" could leak it, but the check runs on every case.
    EXPECT_EQ(t.error().Message().find("s3cret"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace kestrow
