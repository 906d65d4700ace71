/*
 * Checks Parse on valid versions with and without suffixes and on malformed ones, and checks that
 * Init reads the build setting.
 */
#include "common/version/version.h"

#include <gtest/gtest.h>

namespace version {
namespace {

TEST(VersionTest, ParsesNumbersBeforeTheSuffix) {
  struct Case {
    const char* text;
    int major, minor, patch;
  };
  for (const Case& c : {Case{"v2.15.6", 2, 15, 6}, Case{"v3.0.1-beta", 3, 0, 1},
                        Case{"v10.20.30-rc.1", 10, 20, 30}}) {
    auto n = Parse(c.text);
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(n->majorV, c.major) << c.text;
    EXPECT_EQ(n->minorV, c.minor) << c.text;
    EXPECT_EQ(n->patchV, c.patch) << c.text;
  }
}

TEST(VersionTest, MalformedVersionIsAnError) {
  for (const char* text : {"v2.x.6", "v2.15", "", "v2..6", "v2.15.6x"}) {
    auto n = Parse(text);
    ASSERT_FALSE(n) << text;
    // rfind at position 0 tests that the message starts with the wrapping prefix, whatever cause
    // follows it.
    EXPECT_EQ(n.error().Message().rfind("error parsing version number, ", 0), 0u) << text;
  }
}

TEST(VersionTest, BuildVersionIsTheBuildSetting) {
  EXPECT_EQ(Text(), OSKEL_VERSION);
  // Init exits the process if the build version does not parse, so a bad setting ends the whole
  // test run.
  Init();
  EXPECT_EQ(Get().majorV, OSKEL_VERSION_MAJOR);
  EXPECT_EQ(Get().minorV, OSKEL_VERSION_MINOR);
  EXPECT_EQ(Get().patchV, OSKEL_VERSION_PATCH);
}

}  // namespace
}  // namespace version
