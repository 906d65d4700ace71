/*
 * Tests legacy-layout detection and conversion, both through NewUserDB and through doMigration
 * directly. Each test builds a legacy file with writeLegacy and reads the result back raw with
 * RawItems. The cases cover a three-level tree next to a stale leftover new file, a dangling child
 * that fails one attempt and is repaired for the next, and records that must be refused while the
 * legacy file stays. Further cases cover trees nested deeper than a small thread stack allows and,
 * on Windows, a folder past MAX_PATH. Each case works in its own TempDir, so no files carry over
 * between cases.
 */
#include "app/internal/db/itemdb/migration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "app/internal/db/itemdb/itemdb.h"
#include "app/internal/db/itemdb/test_util.h"
#include "app/internal/db/olddb/olddb.h"
#include "x/dirx/dirx.h"

namespace itemdb {
namespace {

using testing::RawItems;
using testing::TempDir;
using treesync::CommitedFlag;

// The root lists /a, which lists /a/b.txt: three levels, so the conversion has to rename every
// child entry from its full path to its last element.
constexpr const char* kLegacyRoot =
    R"({"dir":true,"path":"/","modifiedAt":"0001-01-01T00:00:00Z","size":0,"etag":"root-etag",)"
    R"("commited":0,"children":{"/a":null}})";
// The whole-second time with an offset must come back unchanged, and commited 2 is expected back
// as CommitedAwaitingRemoteDeletion.
constexpr const char* kLegacyA =
    R"({"dir":true,"path":"/a","modifiedAt":"2023-11-14T23:13:20+01:00","size":0,"etag":"ea",)"
    R"("commited":2,"children":{"/a/b.txt":null}})";
// The nanosecond fraction and the +01:00 offset check that the time survives exactly; commited 1
// is expected back as CommitedNo.
constexpr const char* kLegacyB =
    R"({"dir":false,"path":"/a/b.txt","modifiedAt":"2023-11-14T23:13:20.123456789+01:00",)"
    R"("size":42,"etag":"eb","commited":1,"children":null})";

// Writes a legacy database: bucket "fs" keyed by absolute paths.
void writeLegacy(const std::string& dbPath, std::vector<std::pair<std::string, std::string>> rows) {
  // EditRaw fails the test itself when the update fails, so callers of writeLegacy need not check.
  testing::EditRaw(dbPath, [&](kvstore::Tx& tx) -> errorx::Result<void> {
    ERRORX_TRY(tx.CreateBucketIfNotExists("fs"));
    // Keys are stored as given, so a case can write any path, or a key that is no path at all.
    for (const auto& [key, value] : rows) ERRORX_TRY(tx.Put("fs", key, value));
    return {};
  });
}

// Nothing here waits: a clock that stands still serves.
class MigrationTest : public ::testing::Test {
 protected:
  clockx::ManualClock clock_;
};

// Each case prepares the file differently, then checkIfLegacyDB opens base() + ".db" itself; only
// the key "/" in bucket "fs" counts as legacy.
TEST_F(MigrationTest, DetectsTheLegacyLayoutByItsRootKey) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    bool legacy;
  };
  const Case cases[] = {
      {"MissingFile", [](const std::string&) {}, false},
      {"NoFsBucket",
       [](const std::string& p) {
         // A database that has some bucket but no "fs" bucket is not legacy.
         testing::EditRaw(p, [](kvstore::Tx& tx) { return tx.CreateBucketIfNotExists("meta"); });
       },
       false},
      {"FsWithoutRootKey",
       [](const std::string& p) {
         // An "fs" bucket holding some key other than "/" must not count as legacy.
         writeLegacy(p, {{std::string(16, '\0'), "{}"}});
       },
       false},
      {"FsWithRootKey",
       [](const std::string& p) {
         writeLegacy(p, {{"/", kLegacyRoot}});
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir.dbPath());
    auto legacy = checkIfLegacyDB(dir.base(), clock_);
    // This holds even for MissingFile, because the open creates an empty database rather than
    // failing.
    ASSERT_TRUE(legacy.has_value()) << legacy.error().Message();
    EXPECT_EQ(*legacy, c.legacy);
  }
}

// Runs the whole path through NewUserDB: detection, conversion, rename into place, and then the
// normal open of the result.
TEST_F(MigrationTest, ConvertsTheTreeToRecordsKeyedByUUID) {
  TempDir dir;
  writeLegacy(dir.dbPath(), {{"/", kLegacyRoot}, {"/a", kLegacyA}, {"/a/b.txt", kLegacyB}});
  // A stale new file of an earlier failed run, not even a database.
  std::ofstream(dir.base() + ".db.new") << std::string(5000, 'q');

  // Succeeding here shows that the leftover 5000-byte .db.new was discarded, not opened.
  auto db = NewUserDB("A", dir.base(), clock_);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  auto b = (*db)->GetFileSystemItem("/a/b.txt");
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // The legacy file held no settings, so the storage path reads as idb::ErrNotFound.
  auto notFound = (*db)->GetUserStoragePath();
  ASSERT_FALSE(notFound.has_value());
  EXPECT_EQ(notFound.error(), idb::ErrNotFound);
  ASSERT_TRUE((*db)->Close().has_value());
  // After the rename, nothing is left under the .db.new name.
  EXPECT_FALSE(std::filesystem::exists(dir.base() + ".db.new"));

  // RawItems reads the closed file directly, with no cache involved; three records means one per
  // legacy key.
  const auto items = RawItems(dir.dbPath());
  ASSERT_EQ(items.size(), 3u);
  // The root is stored under the nil UUID and keeps "/" as its name, since lastElement("/")
  // returns "/".
  const auto& root = items.at(model::UUID{});
  EXPECT_TRUE(root.Dir);
  EXPECT_EQ(root.Name, "/");
  EXPECT_EQ(root.Etag, "root-etag");
  ASSERT_EQ(root.Children.size(), 1u);
  // Children are now keyed by last element: "/a" became "a".
  const auto aID = root.Children.at("a").ID;
  const auto& a = items.at(aID);
  EXPECT_EQ(a.ID, aID);
  EXPECT_EQ(a.Name, "a");
  EXPECT_TRUE(a.Dir);
  EXPECT_EQ(a.Etag, "ea");
  // Legacy commited 2 arrives as CommitedAwaitingRemoteDeletion.
  EXPECT_EQ(a.Commited, CommitedFlag::CommitedAwaitingRemoteDeletion);
  EXPECT_EQ(a.ModifiedAt.RFC3339(), "2023-11-14T23:13:20+01:00");
  ASSERT_EQ(a.Children.size(), 1u);
  const auto& file = items.at(a.Children.at("b.txt").ID);
  // The ID found by the path lookup matches the raw record, so lookups do follow the new child
  // entries.
  EXPECT_EQ(file.ID, b->ID);
  EXPECT_EQ(file.Name, "b.txt");
  EXPECT_FALSE(file.Dir);
  EXPECT_EQ(file.Size, 42u);
  EXPECT_EQ(file.Etag, "eb");
  EXPECT_EQ(file.Commited, CommitedFlag::CommitedNo);
  EXPECT_EQ(file.ModifiedAt.RFC3339(), "2023-11-14T23:13:20.123456789+01:00");
  EXPECT_TRUE(file.Children.empty());
  EXPECT_NE(aID, file.ID);
  // The high nibble of byte 6 is the UUID version, so the converted IDs are random version 4
  // UUIDs.
  EXPECT_EQ(aID.bytes[6] >> 4, 4);

  // Opening again finds the current layout and keeps the identities.
  auto again = NewUserDB("A", dir.base(), clock_);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  // The second open does not convert again: /a keeps the same ID.
  EXPECT_EQ((*again)->GetFileSystemItem("/a").value().ID, aID);
  ASSERT_TRUE((*again)->Close().has_value());
}

// The root also lists /gone, which has no record.
TEST_F(MigrationTest, DanglingLegacyChildFailsOnceAndIsRepaired) {
  TempDir dir;
  writeLegacy(dir.dbPath(),
              {{"/", R"({"dir":true,"path":"/","modifiedAt":"0001-01-01T00:00:00Z","size":0,)"
                     R"("etag":"","commited":0,"children":{"/a":null,"/gone":null}})"},
               {"/a", kLegacyA},
               {"/a/b.txt", kLegacyB}});

  // The first open fails with the legacy lookup error under the doMigration prefix, and the
  // message names the database file.
  auto first = NewUserDB("A", dir.base(), clock_);
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().Message().find("Error migrating db: FileSystemItem not found"),
            std::string::npos)
      << first.error().Message();
  EXPECT_NE(first.error().Message().find(dir.dbPath()), std::string::npos);
  // The legacy file is still legacy and no longer lists the lost child.
  EXPECT_TRUE(checkIfLegacyDB(dir.base(), clock_).value());
  {
    // Read through olddb, the root now lists only /a: the failed lookup removed the dangling entry
    // from the legacy file.
    auto legacy = olddb::UserDB::New("A", dir.base(), clock_);
    ASSERT_TRUE(legacy.has_value());
    EXPECT_EQ((*legacy)->GetFileSystemItem("/").value().Children, std::vector<std::string>{"/a"});
    ASSERT_TRUE((*legacy)->Close().has_value());
  }

  // The retry converts the repaired tree.
  auto second = NewUserDB("A", dir.base(), clock_);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ((*second)->GetFileSystemItem("/a/b.txt").value().Size, 42u);
  ASSERT_TRUE((*second)->Close().has_value());
}

// Each case breaks only /a, so the failure arises while reading the root's one child;
// ChildListsItsParent hits the visited set, since it lists "/" again.
TEST_F(MigrationTest, RefusesLegacyTreesThatDoNotDecodeOrLoop) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;
  };
  const Case cases[] = {
      {"ChildListsItsParent",
       {{"/", kLegacyRoot}, {"/a", R"({"dir":true,"path":"/a","children":{"/":null}})"}}},
      {"RecordIsNotJSON", {{"/", kLegacyRoot}, {"/a", "{\"dir\":tr"}}},
      {"BadTime", {{"/", kLegacyRoot}, {"/a", R"({"modifiedAt":"yesterday"})"}}},
      {"DayTheMonthDoesNotHave",
       {{"/", kLegacyRoot}, {"/a", R"({"modifiedAt":"2023-02-31T10:00:00Z"})"}}},
      {"CommitedOutOfRange", {{"/", kLegacyRoot}, {"/a", R"({"commited":7})"}}},
      {"CommitedBeyond32Bits", {{"/", kLegacyRoot}, {"/a", R"({"commited":4294967296})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeLegacy(dir.dbPath(), c.rows);
    auto db = NewUserDB("A", dir.base(), clock_);
    ASSERT_FALSE(db.has_value());
    // Whatever the cause, NewUserDB reports it under the doMigration prefix, and the rename never
    // ran.
    EXPECT_NE(db.error().Message().find("Error migrating db: "), std::string::npos);
    // The legacy file stays in place for the next attempt.
    EXPECT_TRUE(checkIfLegacyDB(dir.base(), clock_).value());
  }
}

// Each record lists the next one as its only child: a chain as deep as the file is long.
TEST_F(MigrationTest, ConvertsAChainOfManyLevelsWithoutRecursing) {
  // 10,000 levels, run on a 512 KiB stack: a walk that recursed once per level would fail at a few
  // thousand.
  constexpr int kDepth = 10'000;
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> rows;
  // Builds a folder record with at most one child; an empty child gives an empty children object.
  auto record = [](const std::string& path, const std::string& child) {
    return R"({"dir":true,"path":")" + path + R"(","children":{)" +
           (child.empty() ? "" : "\"" + child + "\":null") + "}}";
  };
  // The chain runs "/" → "/1" → "/2" … → "/10000", and the last record has no children.
  rows.emplace_back("/", record("/", "/1"));
  for (int i = 1; i <= kDepth; ++i) {
    const std::string path = "/" + std::to_string(i);
    rows.emplace_back(path, record(path, i < kDepth ? "/" + std::to_string(i + 1) : ""));
  }
  writeLegacy(dir.dbPath(), rows);

  errorx::Result<void> migrated;
  // The conversion runs on the small stack, so a recursive walk would crash the test instead of
  // failing an assertion.
  testing::OnSmallStack([&] { migrated = doMigration("A", dir.base(), clock_); });
  ASSERT_TRUE(migrated.has_value()) << migrated.error().Message();
  const auto items = RawItems(dir.dbPath());
  // The root plus one record per level.
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kDepth + 1));
  // Walks down from the nil-UUID root by the names "1", "2", …, checking that each level has
  // exactly its one child.
  model::UUID id{};
  for (int i = 1; i <= kDepth; ++i) {
    const auto& item = items.at(id);
    ASSERT_EQ(item.Children.size(), 1u) << "level " << i;
    id = item.Children.at(std::to_string(i)).ID;
  }
  // The deepest level is a leaf.
  EXPECT_TRUE(items.at(id).Children.empty());
}

// A dangling child is dropped from a parent whose other child value nests very deeply; the
// parent is written back with its fields intact.
TEST_F(MigrationTest, RepairOfADeeplyNestedParentRecord) {
  // The child value is 10,000 nested arrays, so the legacy reader must both decode it and write
  // the repaired root back without deep recursion.
  constexpr int kDepth = 10'000;
  TempDir dir;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  writeLegacy(dir.dbPath(),
              {{"/", R"({"dir":true,"path":"/","modifiedAt":"2023-11-14T23:13:20+01:00",)"
                     R"("size":0,"etag":"root-etag","commited":1,"children":{"/a":)" +
                         deep + R"(,"/gone":null}})"},
               {"/a", R"({"dir":false,"path":"/a","size":3,"children":null})"}});
  auto legacy = olddb::UserDB::New("A", dir.base(), clock_);
  ASSERT_TRUE(legacy.has_value()) << legacy.error().Message();
  errorx::Result<olddb::FileSystemItem> gone;
  // Looking up the missing /gone on the small stack fails with ErrFileSystemItemNotFound, and its
  // parent's listing is repaired.
  testing::OnSmallStack([&] { gone = (*legacy)->GetFileSystemItem("/gone"); });
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(errorx::Is(gone.error(), olddb::ErrFileSystemItemNotFound));
  auto root = (*legacy)->GetFileSystemItem("/");
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  // The rewritten root keeps its other fields, and commited 1 reads back as CommitedNo.
  EXPECT_EQ(root->Children, std::vector<std::string>{"/a"});
  EXPECT_EQ(root->Etag, "root-etag");
  EXPECT_EQ(root->Commited, CommitedFlag::CommitedNo);
  EXPECT_EQ(root->ModifiedAt.RFC3339(), "2023-11-14T23:13:20+01:00");
  ASSERT_TRUE((*legacy)->Close().has_value());
}

#ifdef _WIN32
// The profile folder may lie deeper than MAX_PATH: the stale new file of an earlier run is
// removed there, and the converted file replaces the old one by a rename there. (Linux: the
// SQLite build there holds 512 bytes of a path, which real home folders stay far below.)
TEST_F(MigrationTest, ConvertsInAFolderPastMaxPath) {
  testkit::TempDir tmp("itemdb_migrate_long");
  // Builds a folder path of 400 characters, beyond the 260 of MAX_PATH.
  auto folder = testkit::MakeFolderOfLength(tmp.Path(), 400);
  ASSERT_TRUE(folder) << folder.error().Message();
  const std::string base = *folder + "\\A";
  writeLegacy(base + ".db", {{"/", kLegacyRoot}, {"/a", kLegacyA}, {"/a/b.txt", kLegacyB}});
  // WriteWholeFile returns an error value, so an empty one means the stale file was written.
  ASSERT_FALSE(testkit::WriteWholeFile(base + ".db.new", std::string(5000, 'q')));

  auto db = NewUserDB("A", base, clock_);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  auto b = (*db)->GetFileSystemItem("/a/b.txt");
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->Etag, "eb");
  ASSERT_TRUE((*db)->Close().has_value());
  EXPECT_EQ(RawItems(base + ".db").size(), 3u);
  // Only the converted database and its lock are left, under their own names.
  auto dir = dirx::Dir::Open(*folder);
  ASSERT_TRUE(dir) << dir.error().Message();
  auto names = dir->Names();
  ASSERT_TRUE(names) << names.error().Message();
  // The stale .db.new and anything else left by the conversion are gone.
  EXPECT_EQ(*names, (std::vector<std::string>{"A.db", "A.db.lock"}));
}
#endif

}  // namespace
}  // namespace itemdb
