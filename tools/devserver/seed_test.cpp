/*
 * Checks that a planted sample drive and changes made inside Bulk are both still there after the
 * storage is closed and opened again from the same folder. It also checks that planting over
 * existing items fails and names the item.
 */
#include "tools/devserver/seed.h"

#include <gtest/gtest.h>

#include "tools/testkit/testkit.h"

namespace devserver {
namespace {

TEST(SeedTest, PlantedDriveIsSavedOnceAndSurvivesAReopen) {
  testkit::TempDir dir("seed");
  {
    // The inner scope destroys this Storage before the reopen, so the checks below read what was
    // saved to disk.
    auto storage = Storage::Open(dir.Path());
    ASSERT_TRUE(storage) << storage.error().Message();
    ASSERT_FALSE(Plant(**storage, SampleDrive()));
  }
  auto again = Storage::Open(dir.Path());
  ASSERT_TRUE(again) << again.error().Message();
  Storage& s = **again;
  auto blob = s.OpenBlob("/home/Documents/letter.txt");
  ASSERT_TRUE(blob);
  EXPECT_GT(blob->size, 0u);
  EXPECT_TRUE(s.Metadata("/home/Projects/kestrow/notes"));  // made on the way to a file
  EXPECT_TRUE(s.Metadata("/shares/s1"));
  // Trashed items keep their names under "/trash", and a trashed folder takes its contents with
  // it.
  EXPECT_TRUE(s.Metadata("/trash/old-draft.txt"));
  EXPECT_TRUE(s.Metadata("/trash/old-folder/kept.txt"));
  EXPECT_FALSE(s.Metadata("/home/old-draft.txt"));

  // A second planting meets the items of the first and says which one.
  auto err = Plant(s, SampleDrive());
  ASSERT_TRUE(err);
  // "/home/Documents" is the first folder the seed lists. It has no parents to create below
  // "/home", so creating it is the first step to be refused.
  EXPECT_NE(err.Message().find("/home/Documents"), std::string::npos) << err.Message();
}

TEST(SeedTest, BulkSavesChangesMadeInsideIt) {
  testkit::TempDir dir("bulk");
  {
    auto storage = Storage::Open(dir.Path());
    ASSERT_TRUE(storage);
    auto done = (*storage)->Bulk([&]() -> Outcome<void> {
      for (int i = 0; i < 50; ++i) {
        if (auto ok = (*storage)->CreateFolder("/home/f" + std::to_string(i)); !ok) return ok;
      }
      return {};
    });
    ASSERT_TRUE(done);
  }
  auto again = Storage::Open(dir.Path());
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->Metadata("/home/f0"));
  // Checking the first and last of the 50 folders shows that the whole loop was saved, not just
  // its start.
  EXPECT_TRUE((*again)->Metadata("/home/f49"));
}

}  // namespace
}  // namespace devserver
