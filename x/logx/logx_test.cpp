#include "x/logx/logx.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace logx {
namespace {

class Capture final : public Sink {
 public:
  void Write(Level, std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<Capture>();
    SetSink(sink);
    SetLevel(Level::kInfo);
  }
  void TearDown() override { SetSink(nullptr); }
  std::shared_ptr<Capture> sink;
};

TEST_F(LogTest, LineHasTimeLevelCallerMessageAndFields) {
  const errorx::Error err = errorx::Wrap("error opening database", errorx::New("locked"));
  Info("Synchronising", String("user", "u\"1"), Int("n", -3), Bool("ok", true), Err(err),
       RawJSON("raw", R"({"a":1})"));
  ASSERT_EQ(sink->lines.size(), 1u);
  const std::regex shape(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d\tINFO\tlogx/logx_test\.cpp:\d+\tSynchronising\t)"
      R"(\{"user":"u\\"1","n":-3,"ok":true,"error":"error opening database: locked","raw":\{"a":1\}\}$)");
  EXPECT_TRUE(std::regex_match(sink->lines[0], shape)) << sink->lines[0];
}

TEST_F(LogTest, FilteredLevelWritesNothingAndEntriesWithoutFieldsHaveNoObject) {
  Debug("hidden", String("k", "v"));
  EXPECT_TRUE(sink->lines.empty());
  SetLevel(Level::kDebug);
  Debug("shown");
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_TRUE(sink->lines[0].ends_with("\tDEBUG\tlogx/logx_test.cpp:" +
                                       std::to_string(__LINE__ - 3) + "\tshown"))
      << sink->lines[0];
}

TEST_F(LogTest, ControlCharactersAreEscaped) {
  Error("x", String("path", std::string("a\nb\x01", 4)), Err(errorx::Error{}));
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_TRUE(sink->lines[0].ends_with(R"({"path":"a\nb\u0001","error":null})")) << sink->lines[0];
}

}  // namespace
}  // namespace logx
