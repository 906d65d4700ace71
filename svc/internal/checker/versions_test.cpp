/*
 * Table-driven tests for version parsing, ordering, manifest parsing and the next-version choice.
 * Releases builds manifests directly, so the FindNextVersion cases do not go through JSON. Each
 * case names itself in the failure message.
 */
#include "svc/internal/checker/versions.h"

#include <gtest/gtest.h>

namespace {

using checker::Manifest;

// Every listed version carries the platform entry unless it is in `withoutPlatform`.
Manifest Releases(std::initializer_list<const char*> versions,
                  std::initializer_list<const char*> withoutPlatform = {}) {
  Manifest m;
  // Listed versions get a windows/amd64 path, the platform every FindNextVersion case searches
  // for.
  for (const char* v : versions) m[v]["windows/amd64"] = std::string("rel/") + v + "/setup.exe";
  // These get only a linux/amd64 path, so they are keys that FindNextVersion skips for
  // windows/amd64.
  for (const char* v : withoutPlatform) m[v]["linux/amd64"] = std::string("rel/") + v + "/setup";
  return m;
}

TEST(FindNextVersionTest, ChoosesOneStepAtATime) {
  struct Case {
    const char* name;
    Manifest manifest;
    const char* current;
    std::optional<std::string> target;
  };
  // In LowestNewerMinorBeatsPatchesAndMajor, v2.16.0 and v2.16.3 are both newer minors of 2.15.6;
  // sorted ascending, v2.16.0 comes first and ends the walk, outranking v2.15.9 and v3.0.0. In
  // NumericOrderNotTextOrder, 20 < 100 as numbers, so v2.20.0 wins although "v2.100.0" sorts first
  // as text.
  const Case cases[] = {
      {"LowestNewerMinorBeatsPatchesAndMajor",
       Releases({"v2.15.7", "v2.15.9", "v2.16.0", "v2.16.3", "v3.0.0"}), "v2.15.6", "v2.16.0"},
      {"HighestPatchOfTheCurrentMinor", Releases({"v2.15.7", "v2.15.9"}), "v2.15.6", "v2.15.9"},
      {"NextMajorOnlyAtItsZeroRelease", Releases({"v3.0.0", "v3.1.0"}), "v2.15.6", "v3.0.0"},
      {"NoZeroReleaseOfTheNextMajor", Releases({"v3.1.0"}), "v2.15.6", std::nullopt},
      {"TwoMajorsAheadIsNotAStep", Releases({"v4.0.0"}), "v2.15.6", std::nullopt},
      {"NewerMinorWithoutPlatformEntrySkipped", Releases({"v2.15.7"}, {"v2.16.0"}), "v2.15.6",
       "v2.15.7"},
      {"OnlyOtherPlatforms", Releases({}, {"v2.16.0", "v3.0.0"}), "v2.15.6", std::nullopt},
      {"LatestCountsAsZeroAndIsNeverChosen", Releases({"latest", "v2.15.6"}), "v2.15.6",
       std::nullopt},
      {"OlderAndEqualVersionsIgnored", Releases({"v2.14.9", "v2.15.6", "v1.0.0"}), "v2.15.6",
       std::nullopt},
      {"SuffixedCurrentVersion", Releases({"v3.0.1-beta", "v3.0.2"}), "v3.0.1-beta", "v3.0.2"},
      {"VersionFoundInsideAKey", Releases({"release-v2.16.0-final"}), "v2.15.6",
       "release-v2.16.0-final"},
      {"NumericOrderNotTextOrder", Releases({"v2.100.0", "v2.20.0"}), "v2.15.6", "v2.20.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checker::FindNextVersion(c.manifest, "windows/amd64", c.current), c.target) << c.name;
  }
}

TEST(VersionsTest, ParsesTheFirstVersionPatternAnywhere) {
  struct Case {
    const char* text;
    long long major, minor, patch;
  };
  // "vv1.2.3" succeeds on the second 'v', "v1.2" has no patch and gives 0.0.0, and in
  // "x-v10.20.30-v1.1.1" the first complete pattern wins.
  const Case cases[] = {
      {"v2.15.6", 2, 15, 6}, {"v3.0.1-beta", 3, 0, 1}, {"latest", 0, 0, 0},
      {"vv1.2.3", 1, 2, 3},  {"v1.2", 0, 0, 0},        {"x-v10.20.30-v1.1.1", 10, 20, 30},
      {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto v = checker::ParseVersion(c.text);
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
    EXPECT_EQ(v.patch, c.patch) << c.text;
  }
  EXPECT_TRUE(checker::CompareVersions("v2.9.9", "v3.0.0"));
  EXPECT_TRUE(checker::CompareVersions("v2.15.6", "v2.15.7"));
  // 2.9.0 before 2.10.0 shows the minor is compared as a number, not as text.
  EXPECT_TRUE(checker::CompareVersions("v2.9.0", "v2.10.0"));
  EXPECT_FALSE(checker::CompareVersions("v2.10.0", "v2.9.9"));
}

TEST(ManifestTest, KeepsOnlyPlatformPathsAndRefusesNonObjects) {
  // darwin/arm64 maps to a number and is dropped; "notes" maps to a string and stays as a release
  // with no platforms.
  auto m = checker::ParseManifest(
      R"({"v2.16.0":{"windows/amd64":"rel/v2.16.0/setup.exe","darwin/arm64":7},"notes":"x"})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->at("v2.16.0").size(), 1U);
  EXPECT_EQ(m->at("v2.16.0").at("windows/amd64"), "rel/v2.16.0/setup.exe");
  EXPECT_TRUE(m->at("notes").empty());
  // A JSON array is valid JSON but not an object; the truncated text is malformed JSON.
  EXPECT_FALSE(checker::ParseManifest("[1,2]"));
  EXPECT_FALSE(checker::ParseManifest("{\"v1.0.0\":"));
}

}  // namespace
