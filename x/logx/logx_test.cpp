/*
 * Checks how the logger renders entries: time, level, caller, message and a JSON object of fields,
 * separated by tabs. It also checks level filtering, escaping of control characters, and that
 * concurrent writes to standard error never interleave within a line. Each LogTest installs a
 * fresh Capture sink and sets the level to info. It clears the sink afterwards, so the standard
 * error test sees the default sink.
 */
#include "x/logx/logx.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#endif

namespace logx {
namespace {

class Capture final : public Sink {
 public:
  // Appends without a lock, so only single-threaded tests use this sink.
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
  // Resetting to nullptr stops the Capture, which is about to be destroyed, from receiving later
  // entries.
  void TearDown() override { SetSink(nullptr); }
  std::shared_ptr<Capture> sink;
};

TEST_F(LogTest, LineHasTimeLevelCallerMessageAndFields) {
  const errorx::Error err = errorx::Wrap("error opening database", errorx::New("locked"));
  Info("Synchronising", String("user", "u\"1"), Int("n", -3), Bool("ok", true), Err(err),
       RawJSON("raw", R"({"a":1})"));
  ASSERT_EQ(sink->lines.size(), 1u);
  // Expects a millisecond timestamp with its UTC offset and a caller path that starts at logx/.
  // Err's message joins the wrapped errors with ": ". RawJSON's text is embedded unquoted.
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
  // __LINE__ - 3 points at the Debug("shown") call. With no fields, the line ends right after the
  // message.
  EXPECT_TRUE(sink->lines[0].ends_with(
      "\tDEBUG\tlogx/logx_test.cpp:" + std::to_string(__LINE__ - 3) + "\tshown"))
      << sink->lines[0];
}

TEST_F(LogTest, ControlCharactersAreEscaped) {
  // The explicit length of 4 keeps every byte of the path. A default Error renders as null.
  Error("x", String("path", std::string("a\nb\x01", 4)), Err(errorx::Error{}));
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_TRUE(sink->lines[0].ends_with(R"({"path":"a\nb\u0001","error":null})")) << sink->lines[0];
}

#ifndef _WIN32
// Standard error as the default sink: many threads at once, every entry one whole line.
TEST(StderrTest, ConcurrentEntriesArriveAsWholeLines) {
  SetSink(nullptr);
  SetLevel(Level::kInfo);
  char name[] = "/tmp/logx-stderr-XXXXXX";
  const int file = ::mkstemp(name);
  ASSERT_GE(file, 0);
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  // Points descriptor 2 at the temporary file; saved restores it afterwards.
  ASSERT_EQ(::dup2(file, 2), 2);
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Each thread repeats its own letter 300 times, so the \1{299} backreference fails if two
        // threads' text mixes within one line.
        const std::string path(300, static_cast<char>('a' + t));
        for (int i = 0; i < kEach; ++i) {
          Warn("Setting pin state", String("relative_path", path), Int("i", i));
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  ASSERT_EQ(::dup2(saved, 2), 2);
  ::close(saved);
  ::close(file);

  std::ifstream in(name);
  const std::regex shape(R"(^\S+\tWARN\tlogx/logx_test\.cpp:\d+\tSetting pin state\t)"
                         R"(\{"relative_path":"([a-h])\1{299}","i":\d+\}$)");
  int lines = 0;
  for (std::string l; std::getline(in, l); ++lines) {
    EXPECT_TRUE(std::regex_match(l, shape)) << l;
  }
  // 8 threads x 200 entries = 1600 whole lines.
  EXPECT_EQ(lines, kThreads * kEach);
  std::remove(name);
}
#endif

}  // namespace
}  // namespace logx
