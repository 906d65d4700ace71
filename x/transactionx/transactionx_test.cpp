/*
 * Tests transactionx by capturing every formatted log line in a sink, then checking each line's
 * uuid field, its field order, its caller location and the legacy JSON event.
 */
#include "x/transactionx/transactionx.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace transactionx {
namespace {

class Capture final : public logx::Sink {
 public:
  void Write(logx::Level, std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

class TransactionTest : public ::testing::Test {
 protected:
  // Debug level, so that Debug entries reach the sink too; TearDown restores no sink and Info
  // level, so later tests start from the defaults.
  void SetUp() override {
    logx::SetSink(sink);
    logx::SetLevel(logx::Level::kDebug);
  }
  void TearDown() override {
    logx::SetSink(nullptr);
    logx::SetLevel(logx::Level::kInfo);
  }
  std::shared_ptr<Capture> sink = std::make_shared<Capture>();
};

std::string UuidOf(const std::string& line) {
  std::smatch m;
  // Matches the uuid only as the last field before the closing brace, which is where Write puts
  // it; a line without it yields "".
  if (!std::regex_search(line, m, std::regex(R"re("uuid":"([0-9a-f-]{36})"\}$)re"))) return "";
  return m[1];
}

TEST_F(TransactionTest, EveryEntryCarriesItsOwnTransactionsUuidAndCallerLocation) {
  auto a = New();
  auto b = New();
  a->Debug("step", logx::Int("n", 1));
  a->Error("failed", logx::Err(errorx::New("boom")));
  b->Info("other");
  ASSERT_EQ(sink->lines.size(), 3u);
  EXPECT_EQ(UuidOf(sink->lines[0]), a->UUID());
  EXPECT_EQ(UuidOf(sink->lines[1]), a->UUID());
  EXPECT_EQ(UuidOf(sink->lines[2]), b->UUID());
  EXPECT_NE(a->UUID(), b->UUID());
  // The caller's fields come first and uuid is appended last, so "n" sits directly before it.
  EXPECT_NE(sink->lines[0].find("\"n\":1,\"uuid\""), std::string::npos) << sink->lines[0];
  EXPECT_NE(sink->lines[0].find("transactionx/transactionx_test.cpp:"), std::string::npos);
}

TEST_F(TransactionTest, LogJsonWritesLegacyEventWithoutUuid) {
  auto t = New();
  t->LogJSON({{"offset", 0}, {"name", "a<b"}});
  t->LogJSON(std::string("\xff\xfe"));  // not UTF-8: encodes to empty text
  ASSERT_EQ(sink->lines.size(), 2u);
  // nlohmann orders object keys alphabetically, so "name" precedes "offset"; a tab separates the
  // message from the fields.
  EXPECT_TRUE(sink->lines[0].ends_with(R"(Legacy Event	{"event":"{\"name\":\"a<b\",\"offset\":0}"})"))
      << sink->lines[0];
  EXPECT_TRUE(sink->lines[1].ends_with(R"(Legacy Event	{"event":""})")) << sink->lines[1];
  EXPECT_EQ(UuidOf(sink->lines[0]), "");
}

}  // namespace
}  // namespace transactionx
