// The synchronisation state file where the profile folder lies deep: Windows' plain file calls
// stop at MAX_PATH, and names may be outside ASCII.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/cmd/kestrow/sync_state.h"
#include "tools/testkit/testkit.h"
#include "x/dirx/dirx.h"

namespace kestrow {
namespace {

TEST(SyncStateFilesTest, RoundTripsAndReplacesInAFolderPastMaxPath) {
  testkit::TempDir tmp("kestrow_state_long");
  auto folder = testkit::MakeFolderOfLength(tmp.Path(), 400);
  ASSERT_TRUE(folder) << folder.error().Message();
  const std::string file =
      StateFileOf(*folder + static_cast<char>(std::filesystem::path::preferred_separator) +
                  testkit::LongName(20, ""));
  SyncState s{.pid = 42,
              .user = "acct-1",
              .root = *folder,
              .running = true,
              .phase = "watching",
              .online = true,
              .onDemand = true,
              .onDemandReason = "",
              .waiting = 7,
              .lastError = "",
              .updatedAt = "2026-01-01T00:00:00Z"};
  ASSERT_FALSE(WriteSyncState(file, s));
  auto back = ReadSyncState(file);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);

  // A later state replaces the file whole; its temporary file is gone.
  s.phase = "stopped";
  s.running = false;
  ASSERT_FALSE(WriteSyncState(file, s));
  back = ReadSyncState(file);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);
  EXPECT_TRUE(errorx::Is(dirx::Stat(file + ".tmp").error(), dirx::ErrNotExist));

  auto missing = ReadSyncState(file + ".none");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("cannot read"), std::string::npos);
}

}  // namespace
}  // namespace kestrow
