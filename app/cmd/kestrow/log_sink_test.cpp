/*
 * Tests FileLogSink on real files in a temporary folder. It covers appending after earlier
 * content, which entry LastError reports, and how the files-on-demand statements switch OnDemand
 * and its reason. It also checks that others can read the log while it is open, and how Summary
 * handles lines that are not rendered entries.
 */
#include "app/cmd/kestrow/log_sink.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/cmd/kestrow/system.h"
#include "tools/testkit/testkit.h"

namespace kestrow {
namespace {

TEST(FileLogSinkTest, AppendsLinesAndKeepsTheLatestError) {
  testkit::TempDir dir("logsink");
  const std::string path = dir.Join("k.log");
  // Earlier content that must survive Open, showing the file is appended to and not truncated.
  std::ofstream(path) << "earlier run\n";
  auto sink = FileLogSink::Open(path);
  ASSERT_TRUE(sink) << sink.error().Message();
  EXPECT_EQ((*sink)->LastError(), "");
  (*sink)->Write(logx::Level::kError,
                 "2026-01-01T00:00:00.000+00:00\tERROR\ta/b.cpp:1\tError checking changes\t"
                 R"({"user":"u","relative_path":"/home","error":"Bad status 503"})");
  (*sink)->Write(logx::Level::kWarn, "t\tWARN\tl\tSomething else\t{}");
  // The Warn entry written after the error leaves LastError as it was; only Error entries replace
  // it.
  EXPECT_EQ((*sink)->LastError(), "Error checking changes: Bad status 503");
  (*sink)->Write(logx::Level::kError, "t\tERROR\tl\tError initSync\t{}");
  // An entry whose fields hold no "error" is summarised by its message alone.
  EXPECT_EQ((*sink)->LastError(), "Error initSync");
  // Destroying the sink closes the file before its content is read back.
  sink->reset();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(text.str().starts_with("earlier run\n2026-01-01")) << text.str();
  EXPECT_TRUE(text.str().ends_with("Error initSync\t{}\n"));
  // A path inside a folder that does not exist cannot be opened, so Open returns an error.
  EXPECT_FALSE(FileLogSink::Open(dir.Join("none/k.log")));
}

TEST(FileLogSinkTest, RemembersWhatTheSessionSaidAboutFilesOnDemand) {
  testkit::TempDir dir("logsink");
  auto sink = FileLogSink::Open(dir.Join("k.log"));
  ASSERT_TRUE(sink);
  // Starts non-empty so the check shows that OnDemand clears the reason before anything was said.
  std::string reason = "x";
  EXPECT_FALSE((*sink)->OnDemand(&reason));
  EXPECT_EQ(reason, "");
  (*sink)->Write(logx::Level::kWarn,
                 "t\tWARN\tl\tFiles on demand not available, keeping every file on this "
                 "device\t{\"user\":\"u\",\"reason\":\"no CAP_SYS_ADMIN\"}");
  EXPECT_FALSE((*sink)->OnDemand(&reason));
  EXPECT_EQ(reason, "no CAP_SYS_ADMIN");
  (*sink)->Write(logx::Level::kInfo, "t\tINFO\tl\tFiles on demand\t{\"active\":true}");
  EXPECT_TRUE((*sink)->OnDemand(&reason));
  EXPECT_EQ(reason, "");
  // The placeholder layer says the same when it connects a root.
  (*sink)->Write(logx::Level::kWarn,
                 "t\tWARN\tl\tOn-demand hydration unavailable: files are hydrated when they are "
                 "created\t{\"os_path\":\"/r\",\"reason\":\"kernel older than 6.14\"}");
  // The later statement wins: OnDemand turns false again and takes the new reason.
  EXPECT_FALSE((*sink)->OnDemand(&reason));
  EXPECT_EQ(reason, "kernel older than 6.14");
  (*sink)->Write(logx::Level::kInfo,
                 "t\tINFO\tl\tOn-demand hydration for every program\t{\"os_path\":\"/r\"}");
  EXPECT_TRUE((*sink)->OnDemand(&reason));
}

TEST(FileLogSinkTest, OtherProgramsReadTheLogWhileItIsWritten) {
  testkit::TempDir dir("logsink");
  // A log named outside the ANSI code page.
  const std::string path = Utf8(dir.Path() / FsPath("\xc3\xbc\xe2\x82\xac-kestrow.log"));
  auto sink = FileLogSink::Open(path);
  ASSERT_TRUE(sink) << sink.error().Message();
  (*sink)->Write(logx::Level::kInfo, "t\tINFO\tl\tFirst\t{}");
  {
    std::ifstream in(FsPath(path), std::ios::binary);
    ASSERT_TRUE(in) << "the open log must be readable by others";
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "t\tINFO\tl\tFirst\t{}\n");
  }
  // A follower that keeps it open does not stop the writing.
  std::ifstream follower(FsPath(path), std::ios::binary);
  ASSERT_TRUE(follower);
  (*sink)->Write(logx::Level::kInfo, "t\tINFO\tl\tSecond\t{}");
  std::stringstream text;
  // The follower, opened after the first line, reads from the start and sees both lines, so the
  // second write went through while it held the file open.
  text << follower.rdbuf();
  EXPECT_EQ(text.str(), "t\tINFO\tl\tFirst\t{}\nt\tINFO\tl\tSecond\t{}\n");
}

TEST(FileLogSinkTest, SummaryOfLinesThatAreNotRenderedEntries) {
  EXPECT_EQ(FileLogSink::Summary("just text"), "just text");
  EXPECT_EQ(FileLogSink::Summary("t\tERROR\tl\tMessage\tnot json"), "Message");
}

}  // namespace
}  // namespace kestrow
