/*
 * Tests Progress by pointing it at a temporary file and reading back everything it wrote. The
 * plain-mode test checks three things: only a figure's latest value appears, an unchanged repeat
 * prints nothing, and an event line comes before a pending figure. The terminal test checks the
 * bar text and the erase sequences. The last test covers the edges of Bar.
 */
#include "app/cmd/kestrow/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tools/testkit/testkit.h"

namespace kestrow {
namespace {

// Captures what a Progress writes, in a file of a temporary folder.
class Captured {
 public:
  // "w+b" lets the same handle be written by Progress and read back by Text.
  Captured() : f_(std::fopen(dir_.Join("out").c_str(), "w+b")) {}
  ~Captured() { std::fclose(f_); }
  std::FILE* File() { return f_; }
  std::string Text() {
    std::fflush(f_);
    // The file position after the writes is the text length, because Text seeks back to the end
    // each time.
    const long end = std::ftell(f_);
    std::string text(static_cast<std::size_t>(end), '\0');
    std::rewind(f_);
    const std::size_t got = std::fread(text.data(), 1, text.size(), f_);
    text.resize(got);
    // Returns to the end so later writes append instead of overwriting what was just read.
    std::fseek(f_, 0, SEEK_END);
    return text;
  }

 private:
  // Declared before f_, so the folder exists when f_ opens a file inside it.
  testkit::TempDir dir_{"progress"};
  std::FILE* f_;
};

TEST(ProgressTest, PlainLinesOnlyForFiguresThatChanged) {
  Captured out;
  Progress p(out.File(), false);
  p.BuildingCache(3, 10);
  p.BuildingCache(4, 10);  // only the latest value of a tick is shown
  p.Waiting(7);
  p.Render();
  EXPECT_EQ(out.Text(), "building remote cache: 4/10 folders\nitems waiting: 7\n");
  p.Render();  // nothing changed
  // Equal to the stored value, so the next Render writes nothing.
  p.Waiting(7);
  p.Render();
  p.CheckingChanges(1, 2);
  // Written at once, ahead of the checking line, which waits for Render.
  p.Say("first synchronisation complete");
  p.Render();
  EXPECT_EQ(out.Text(),
            "building remote cache: 4/10 folders\nitems waiting: 7\n"
            "first synchronisation complete\nchecking changes: 1/2 folders\n");
}

TEST(ProgressTest, TerminalBarsAreRedrawnBelowEventLines) {
  Captured out;
  Progress p(out.File(), true);
  p.BuildingCache(5, 10);
  p.Render();
  std::string first = out.Text();
  // 5 of 10 in 30 cells gives 15 '#' and 15 '-'.
  EXPECT_NE(first.find("building remote cache  [###############---------------] 5/10 folders"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("items waiting"), std::string::npos);
  p.Say("event");
  // Keeps only what Say wrote after the first render.
  std::string second = out.Text().substr(first.size());
  // Three bar lines are erased, the event printed, the bars drawn again.
  EXPECT_TRUE(second.starts_with("\x1b[1A\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2Kevent\n")) << second;
  p.Finish();
  std::string last = out.Text();
  EXPECT_TRUE(last.ends_with("\x1b[1A\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K"));
}

TEST(ProgressTest, Bars) {
  EXPECT_EQ(Progress::Bar(0, 0, 4), "[----]");
  EXPECT_EQ(Progress::Bar(1, 4, 4), "[#---]");
  EXPECT_EQ(Progress::Bar(9, 4, 4), "[####]") << "clamped at full";
}

}  // namespace
}  // namespace kestrow
