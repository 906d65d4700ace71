#include "tools/testkit/testkit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TempDirTest, FreshAbsoluteFolderRemovedWithItsContent) {
  fs::path kept;
  {
    TempDir a("kit");
    TempDir b("kit");
    kept = a.Path();
    EXPECT_NE(a.Path(), b.Path());
    EXPECT_TRUE(a.Path().is_absolute());
    EXPECT_EQ(fs::canonical(a.Path()), a.Path());
    EXPECT_TRUE(fs::is_empty(a.Path()));
    EXPECT_EQ(a.Join("x"), (a.Path() / "x").string());

    // Content a test left behind, read-only parts included, goes with the folder.
    fs::create_directories(a / "sub" / "deeper");
    std::ofstream(a / "sub" / "deeper" / "f.txt") << "x";
    fs::permissions(a / "sub" / "deeper" / "f.txt", fs::perms::owner_read);
    fs::permissions(a / "sub" / "deeper", fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(kept));
}

// The long-path tests leave trees deeper than MAX_PATH: they go too (on Windows only the long form
// reaches them), a read-only file among them, while what a link in the tree points to stays.
TEST(TempDirTest, TreesPastMaxPathGoButNotWhatALinkPointsTo) {
  TempDir outer("kit");
  fs::path kept;
  {
    TempDir inner("kit");
    kept = inner.Path();
    auto deep = MakeFolderOfLength(inner.Path(), 400);
    ASSERT_TRUE(deep) << deep.error().Message();
    ASSERT_FALSE(WriteWholeFile(*deep + "/" + LongName(20, ".txt"), "x"));
    fs::create_directories(outer / "keep");
    std::ofstream(outer / "keep" / "k.txt") << "k";
    std::ofstream(inner / "ro.txt") << "r";
    fs::permissions(inner / "ro.txt", fs::perms::owner_read);
#ifndef _WIN32
    fs::create_directory_symlink(outer / "keep", inner / "link");
#endif
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(outer / "keep" / "k.txt"));
}

TEST(RootContextTest, StopCancelsAndWaitsForTasksAndDestructionStops) {
  std::atomic<bool> finished{false};
  {
    RootContext root;
    ASSERT_FALSE(contextx::Go(root.Ctx(), [ctx = root.Ctx(), &finished] {
      ctx.Done().Recv();
      finished = true;
    }));
    EXPECT_FALSE(root.Ctx().Err());
  }
  // The destructor stopped the context and waited for the task.
  EXPECT_TRUE(finished);

  RootContext twice;
  twice.Stop();
  EXPECT_TRUE(errorx::Is(twice.Ctx().Err(), contextx::ErrCanceled));
  twice.Stop();  // harmless
}

TEST(ManualContextTest, TimeMovesOnlyWhenAdvanced) {
  ManualContext m;
  const auto start = m.Clock().Now();
  auto [child, stop] = m.Ctx().WithTimeout(10s);
  EXPECT_EQ(&m.Ctx().Clock(), &m.Clock());
  EXPECT_FALSE(child.Err());
  m.Clock().Advance(9s);
  EXPECT_FALSE(child.Err());
  m.Clock().Advance(1s);
  EXPECT_TRUE(errorx::Is(child.Err(), contextx::ErrDeadlineExceeded));
  EXPECT_EQ(m.Clock().Now() - start, 10s);
  stop();
}

}  // namespace
}  // namespace testkit
