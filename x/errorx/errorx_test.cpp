/*
 * Tests errorx: the text Wrap composes with and without "%w", and Is finding a sentinel through
 * many wraps but not through a same-text lookalike. It also covers WrapAs matching both outer and
 * cause, and Result with ERRORX_TRY passing an error up.
 */
#include "x/errorx/errorx.h"

#include <gtest/gtest.h>

namespace errorx {
namespace {

const Error kErrNotFound = Sentinel("not found");

TEST(ErrorTest, WrapComposesTextLikeThePercentW) {
  const Error cause = New("disk full");
  EXPECT_EQ(Wrap("error opening database", cause).Message(), "error opening database: disk full");
  EXPECT_EQ(Wrap("error parsing version number, %w", cause).Message(),
            "error parsing version number, disk full");
  EXPECT_EQ(Wrap("Error migrating db: %w (giving up)", cause).Message(),
            "Error migrating db: disk full (giving up)");
  EXPECT_EQ(Wrap("no cause here", Error{}).Message(), "no cause here");
}

TEST(ErrorTest, IsLooksThroughAnyNumberOfWraps) {
  Error err = kErrNotFound;
  for (int i = 0; i < 10; ++i) err = Wrap("layer", err);
  EXPECT_TRUE(Is(err, kErrNotFound));
  // After ten wraps, two Unwraps still land on a "layer" wrapper.
  EXPECT_EQ(err.Unwrap().Unwrap().Message().rfind("layer: ", 0), 0u);
}

TEST(ErrorTest, SentinelsCompareByIdentityNotText) {
  const Error lookalike = New("not found");
  // New gives a fresh identity, so equal text does not match the sentinel.
  EXPECT_FALSE(Is(lookalike, kErrNotFound));
  EXPECT_FALSE(Is(Wrap("x", lookalike), kErrNotFound));
  EXPECT_TRUE(Is(kErrNotFound, kErrNotFound));
  EXPECT_FALSE(Is(Error{}, kErrNotFound));
  EXPECT_FALSE(Is(kErrNotFound, Error{}));
}

TEST(ErrorTest, WrapAsKeepsTheOuterIdentityAndTheCause) {
  const Error cause = Sentinel("io");
  const Error err = WrapAs(kErrNotFound, cause);
  EXPECT_EQ(err.Message(), "not found: io");
  EXPECT_TRUE(Is(err, kErrNotFound));
  EXPECT_TRUE(Is(err, cause));
}

Result<int> Half(int v) {
  // Odd values fail with an error that wraps the sentinel.
  if (v % 2 != 0) return Fail(Wrap("odd value", kErrNotFound));
  return v / 2;
}

Result<int> Quarter(int v) {
  auto half = Half(v);
  // When the first Half fails, its error is returned here. Quarter(6) gets 3 from Half, then fails
  // on Half(3); Quarter(8) gives Half(4) = 2.
  ERRORX_TRY(half);
  return Half(*half);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  EXPECT_EQ(*Quarter(8), 2);
  auto bad = Quarter(6);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrNotFound));
  EXPECT_FALSE(Error{});
  EXPECT_EQ(Error{}.Message(), "<nil>");
}

}  // namespace
}  // namespace errorx
