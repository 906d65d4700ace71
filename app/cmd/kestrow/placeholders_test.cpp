/*
 * Tests the path commands against a temporary tree built through the cfapi wrapper: a 7-byte
 * placeholder marked in sync with no data on disk, a placeholder folder holding one empty
 * placeholder, and an ordinary 5-byte file. Each test runs RunPathCommand and looks for exact
 * lines of its output or error text. No synchronisation runs, so hydrating missing data must fail
 * with the hint to start one.
 */
#include "app/cmd/kestrow/placeholders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tools/testkit/testkit.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace kestrow {
namespace {

namespace fs = std::filesystem;

class PlaceholderCommandsTest : public ::testing::Test {
 protected:
  PlaceholderCommandsTest() {
    // docs must exist before placeholders are made in it.
    fs::create_directories(dir_ / "docs");
    cfapi::CfPlaceholderCreateInfos e(2);
    e[0].RelativeFileName = "remote.txt";
    // A size is given but no data, so status shows 0 of 7 bytes on disk.
    e[0].FsMetadata.FileSize = 7;
    e[0].Flags = cfapi::CfPlaceholderCreateFlagMarkInSync;
    e[1].RelativeFileName = "folder";
    e[1].FsMetadata.BasicInfo.FileAttributes = cfapi::FileAttributeDirectory;
    EXPECT_FALSE(cfapi::CfCreatePlaceholders(dir_.Join("docs"), e, 0).Err);
    // "plain" is 5 bytes, the size its status line shows.
    std::ofstream(dir_ / "docs" / "plain.txt") << "plain";
    cfapi::CfPlaceholderCreateInfos inner(1);
    inner[0].RelativeFileName = "child.txt";
    // child.txt is made only after folder exists as a placeholder; with no size it is empty and
    // already fully on disk, so hydrating the folder needs no running sync.
    EXPECT_FALSE(cfapi::CfCreatePlaceholders(dir_.Join("docs/folder"), inner, 0).Err);
  }
  // Fails the test on an error and returns an empty string, so that later finds simply miss.
  std::string Run(PathCommand::Verb verb, const std::string& rel) {
    auto out = RunPathCommand({verb, dir_.Join(rel)});
    EXPECT_TRUE(out) << out.error().Message();
    return out.value_or("");
  }

  testkit::TempDir dir_{"kestrowph"};
};

TEST_F(PlaceholderCommandsTest, StatusOfPlaceholdersAndOrdinaryItems) {
  const std::string remote = Run(PathCommand::Verb::Status, "docs/remote.txt");
  EXPECT_NE(remote.find("placeholder: yes"), std::string::npos) << remote;
  EXPECT_NE(remote.find("in sync:     yes"), std::string::npos) << remote;
  EXPECT_NE(remote.find("on disk:     0 bytes of 7 bytes"), std::string::npos) << remote;
  const std::string plain = Run(PathCommand::Verb::Status, "docs/plain.txt");
  EXPECT_NE(plain.find("placeholder: no"), std::string::npos) << plain;
  EXPECT_NE(plain.find("on disk:     5 bytes of 5 bytes"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("pin state"), std::string::npos);
  // The trailing slash checks that RunPathCommand strips it.
  const std::string folder = Run(PathCommand::Verb::Status, "docs/folder/");
  EXPECT_NE(folder.find("kind:        folder"), std::string::npos) << folder;
  EXPECT_EQ(folder.find("on disk"), std::string::npos);

  auto missing = RunPathCommand({PathCommand::Verb::Status, dir_.Join("docs/none")});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("no such file or folder"), std::string::npos);
}

TEST_F(PlaceholderCommandsTest, PinAndUnpinSetTheStateThatTheRunningSyncActsOn) {
  EXPECT_NE(Run(PathCommand::Verb::Pin, "docs/remote.txt").find("pinned"), std::string::npos);
  EXPECT_NE(Run(PathCommand::Verb::Status, "docs/remote.txt").find("pin state:   pinned"),
            std::string::npos);
  Run(PathCommand::Verb::Unpin, "docs/remote.txt");
  EXPECT_NE(Run(PathCommand::Verb::Status, "docs/remote.txt").find("pin state:   unpinned"),
            std::string::npos);
  // A folder's pin reaches every placeholder below it.
  Run(PathCommand::Verb::Unpin, "docs/folder");
  EXPECT_NE(Run(PathCommand::Verb::Status, "docs/folder/child.txt").find("pin state:   unpinned"),
            std::string::npos);
  Run(PathCommand::Verb::Pin, "docs/folder");
  EXPECT_NE(Run(PathCommand::Verb::Status, "docs/folder").find("pin state:   pinned"),
            std::string::npos);
  EXPECT_NE(Run(PathCommand::Verb::Status, "docs/folder/child.txt").find("pin state:   pinned"),
            std::string::npos);
  // An ordinary file cannot take a pin state.
  EXPECT_FALSE(RunPathCommand({PathCommand::Verb::Pin, dir_.Join("docs/plain.txt")}));
}

TEST_F(PlaceholderCommandsTest, HydrateNeedsARunningSyncForMissingData) {
  // remote.txt has 7 bytes with none on disk, and neither the layer nor a read can fetch them
  // here.
  auto out = RunPathCommand({PathCommand::Verb::Hydrate, dir_.Join("docs/remote.txt")});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("7 bytes still missing"), std::string::npos)
      << out.error().Message();
  EXPECT_NE(out.error().Message().find("kestrow sync"), std::string::npos);
  // Files whose data is all on disk (here an empty one) need nothing.
  EXPECT_EQ(Run(PathCommand::Verb::Hydrate, "docs/folder"),
            dir_.Join("docs/folder") + ": 1 file on this device\n");
}

// Only plain files and folders are items of a sync root: a link or a pipe is refused by name, and
// a folder's hydration passes over them instead of following a link out of the tree or opening
// a pipe.
TEST_F(PlaceholderCommandsTest, LinksAndPipesAreNeitherFilesNorFolders) {
  // The loop link points back up to docs, so following it would walk the tree again without end.
  fs::create_directory_symlink(dir_ / "docs", dir_ / "docs" / "folder" / "loop");
  fs::create_symlink(dir_ / "docs" / "plain.txt", dir_ / "docs" / "folder" / "link.txt");
  ASSERT_EQ(::mkfifo(dir_.Join("docs/folder/pipe").c_str(), 0600), 0);
  for (const char* rel : {"docs/folder/loop", "docs/folder/link.txt", "docs/folder/pipe"}) {
    auto out = RunPathCommand({PathCommand::Verb::Status, dir_.Join(rel)});
    ASSERT_FALSE(out) << rel;
    EXPECT_EQ(out.error().Message(), dir_.Join(rel) + ": neither a file nor a folder");
  }
  // Still one file: only child.txt is counted, not the links or the pipe.
  EXPECT_EQ(Run(PathCommand::Verb::Hydrate, "docs/folder"),
            dir_.Join("docs/folder") + ": 1 file on this device\n");
}

}  // namespace
}  // namespace kestrow
