/*
 * Tests the item database that NewUserDB returns, through its idb::DB interface, checking both the
 * answers it gives and what lies in the file after it closes. A fixture opens a fresh database in
 * a temporary folder on a manual clock. Its close and reopen helpers let a test read or edit the
 * file directly between sessions with RawBucket, RawItems and testing::EditRaw; those helpers run
 * only while no instance holds the file. Counters on the concrete userDB (StoreWrites,
 * StoreCommits, StoreReads, StoreBytesWritten) and IsCached show how much work a call did, not
 * only its result, and cache expiry happens only when a test advances the clock. The tests at the
 * end, outside the fixture, cover the file itself: a file that is not a database, UserDBExists
 * against the profile variable, and long paths on Windows.
 */
#include "app/internal/db/itemdb/itemdb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "app/internal/config/config.h"
#include "app/internal/db/itemdb/test_util.h"
#include "app/internal/db/itemdb/user_db.h"
#include "x/dirx/dirx.h"

// GCC 12 reports the optional members of the constant case tables as maybe uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace itemdb {
namespace {

using namespace std::chrono_literals;
using idb::FileSystemItemUpdate;
using model::FileSystemItem;
using model::Timestamp;
using testing::RawBucket;
using testing::RawItems;
using testing::TempDir;
using treesync::CommitedFlag;

// The 250 ms fraction lets the tests see that file times keep their milliseconds;
// UpdateAppliesOnlyWhatChanges builds its sub-millisecond and one-millisecond changes on this
// value.
const Timestamp kT0 = Timestamp::FromUnix(1'700'000'000, 250'000'000);

// Derives the etag from the name, so file("f") gets "etag-f"; tests compare that value after an
// update, a reopen or a raw read.
FileSystemItem file(std::string name, Timestamp t = kT0, std::uint64_t size = 10,
                    CommitedFlag commited = CommitedFlag::CommitedYes) {
  FileSystemItem item;
  item.Name = std::move(name);
  item.ModifiedAt = t;
  item.Size = size;
  item.Etag = "etag-" + item.Name;
  item.Commited = commited;
  return item;
}

// Sets only Dir, Name and Commited, so ModifiedAt and Size stay zero, which is how a folder reads
// back anyway.
FileSystemItem folder(std::string name, CommitedFlag commited = CommitedFlag::CommitedYes) {
  FileSystemItem item;
  item.Dir = true;
  item.Name = std::move(name);
  item.Commited = commited;
  return item;
}

// Each test starts with a newly created database holding only the root; impl_ gives access to the
// counters, hooks and cache probe that the interface lacks.
class ItemDBTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // db_ is null only when a test called close() without open(); ClosedDatabaseRefusesWork closes
  // through db_->Close() without resetting, so TearDown closes a second time there, which that
  // test shows succeeds.
  void TearDown() override {
    if (db_) {
      EXPECT_TRUE(db_->Close().has_value());
    }
  }

  // Uses account "A" on dir_.base() with the fixture's clock; a fatal ASSERT inside this helper
  // returns only from the helper, so the test body goes on and fails later on a null db_.
  void open() {
    // Passes clock_ explicitly so that cache sweeps and the lock wait run on manual time, never on
    // the real clock.
    auto db = NewUserDB("A", dir_.base(), clock_);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = std::move(*db);
    // The cast works only because NewUserDB returns a userDB; if it returned another type, impl_
    // would be null and the ASSERT below stops the fixture.
    impl_ = dynamic_cast<userDB*>(db_.get());
    ASSERT_NE(impl_, nullptr);
  }
  void close() {
    // Clears impl_ together with db_ so no test keeps a pointer into the destroyed instance.
    ASSERT_TRUE(db_->Close().has_value());
    db_.reset();
    impl_ = nullptr;
  }
  // Everything read after a reopen comes from a new instance loading the file, so it proves the
  // data was stored and not just held in memory.
  void reopen() {
    close();
    open();
  }

  void create(std::string_view path, FileSystemItem item) {
    auto r = db_->CreateFileSystemItem(path, std::move(item));
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error().Message();
  }
  // On failure the failure is recorded and an empty item is returned, so one missing path does not
  // end the test before its other checks.
  FileSystemItem get(std::string_view path) {
    auto r = db_->GetFileSystemItem(path);
    EXPECT_TRUE(r.has_value()) << path << ": " << r.error().Message();
    return r.value_or(FileSystemItem{});
  }
  // True only for ErrFsItemNotFound; any other error, a decode failure included, gives false.
  bool notFound(std::string_view path) {
    auto r = db_->GetFileSystemItem(path);
    return !r && errorx::Is(r.error(), idb::ErrFsItemNotFound);
  }

  // /d/e/f.txt, /d/g.txt and /d/lost whose record is gone from the file.
  void buildTreeWithLostChild() {
    create("/d", folder("d"));
    create("/d/e", folder("e"));
    create("/d/e/f.txt", file("f.txt"));
    create("/d/g.txt", file("g.txt"));
    create("/d/lost", file("lost"));
    // The ID is taken while open because the raw edit below deletes the record by its key, the
    // ID's 16 bytes.
    const auto lost = get("/d/lost").ID;
    close();
    testing::EditRaw(dir_.dbPath(),
                     [&](kvstore::Tx& tx) { return tx.Delete(kBucketFS, lost.Key()); });
    // After this reopen, /d still lists "lost" in its children while bucket fs no longer has that
    // record.
    open();
  }

  // dir_.base() is passed as the system data path, and dir_.dbPath() names the file the raw
  // helpers open.
  TempDir dir_;
  // Time advances only when a test calls Advance, so a sweep happens exactly at a moment the test
  // chooses.
  clockx::ManualClock clock_;
  std::unique_ptr<idb::DB> db_;
  // Non-owning; it points into db_ and is valid only while db_ holds the same instance.
  userDB* impl_ = nullptr;
};

TEST_F(ItemDBTest, FreshDatabaseHoldsExactlyTheRootRecord) {
  close();
  const auto records = RawBucket(dir_.dbPath(), kBucketFS);
  ASSERT_EQ(records.size(), 1u);
  // The root's key is 16 zero bytes, the nil UUID's key.
  EXPECT_EQ(records.begin()->first, std::string(16, '\0'));
  // Compared byte for byte, this fixes the JSON field order, the zero time written as year 1,
  // commited as 0 and an empty children object.
  EXPECT_EQ(
      records.begin()->second,
      R"({"id":"00000000-0000-0000-0000-000000000000","dir":true,"name":"",)"
      R"("modifiedAt":"0001-01-01T00:00:00Z","size":0,"etag":"","commited":0,"children":{}})");
  EXPECT_TRUE(RawBucket(dir_.dbPath(), kBucketMeta).empty());
}

TEST_F(ItemDBTest, CreateStoresFilesToTheMillisecondAndFoldersWithoutTimeOrSize) {
  // The time and size given to the folder are set only to show that they are dropped on store.
  FileSystemItem dir = folder("a");
  dir.ModifiedAt = kT0;
  dir.Size = 99;
  create("/a", dir);
  // 123'456'789 ns must come back as 123'000'000 ns: the stored time is cut to whole milliseconds,
  // not rounded.
  create("/a/b.txt", file("b.txt", Timestamp::FromUnix(1'700'000'000, 123'456'789), 42,
                          CommitedFlag::CommitedNo));

  const auto a = get("/a");
  EXPECT_TRUE(a.Dir);
  EXPECT_TRUE(a.ModifiedAt.IsZero());
  EXPECT_EQ(a.Size, 0u);
  EXPECT_FALSE(a.ID.IsNil());
  const auto b = get("/a/b.txt");
  EXPECT_EQ(b.ModifiedAt.UnixSeconds(), 1'700'000'000);
  EXPECT_EQ(b.ModifiedAt.Nanos(), 123'000'000);
  EXPECT_EQ(b.Size, 42u);
  EXPECT_EQ(b.Name, "b.txt");
  EXPECT_EQ(b.Etag, "etag-b.txt");
  EXPECT_EQ(b.Commited, CommitedFlag::CommitedNo);
  // The parent's children entry carries the same ID as the child's own record.
  EXPECT_EQ(a.Children.at("b.txt").ID, b.ID);

  // What the caller gets is its own copy.
  auto copy = get("/a");
  // Clearing the returned copy must leave the database's record as it was; the next get still sees
  // one child.
  copy.Children.clear();
  EXPECT_EQ(get("/a").Children.size(), 1u);

  // The same survives a reopen, parent entry included.
  reopen();
  EXPECT_EQ(get("/a/b.txt"), b);
  EXPECT_EQ(get("/a").Children.at("b.txt").ID, b.ID);
}

TEST_F(ItemDBTest, CreateRefusesTakenPathsAndMissingParentsWithoutWriting) {
  create("/a", folder("a"));
  // Every refused case must leave this counter unchanged, so each refusal is decided before
  // anything is written.
  const auto writes = impl_->StoreWrites();

  struct Case {
    const char* name;
    const char* path;
    errorx::Error want;
  };
  // "/a/x/y/z" fails at its first missing component, "x"; "/" names the root, which always exists,
  // so creating it collides.
  const Case cases[] = {
      {"MissingParent", "/x/b", idb::ErrFsItemNotFound},
      {"DeepMissingParent", "/a/x/y/z", idb::ErrFsItemNotFound},
      {"Exists", "/a", idb::ErrFsItemAlreadyExists},
      {"RootExists", "/", idb::ErrFsItemAlreadyExists},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = db_->CreateFileSystemItem(c.path, file("f"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errorx::Is(r.error(), c.want)) << r.error().Message();
    EXPECT_EQ(impl_->StoreWrites(), writes);
  }
  EXPECT_TRUE(notFound("/x"));
  // Nothing refused above leaves an entry in /a.
  EXPECT_TRUE(get("/a").Children.empty());
}

TEST_F(ItemDBTest, UpdateAppliesOnlyWhatChanges) {
  const Timestamp t1 = Timestamp::FromUnix(1'700'000'100, 0);
  struct Case {
    const char* name;
    FileSystemItem initial;
    FileSystemItemUpdate update;
    bool writes;
    CommitedFlag commited;
    bool dir;
    std::uint64_t size;
    // A negative value stands for the zero time, which a folder carries, since no millisecond
    // count can express it.
    std::int64_t modifiedMillis;  // -1: the zero time
    std::string etag;
  };
  const std::int64_t t0ms = kT0.UnixMillis();
  // The cases show the rule: a change to Dir, time or size stores the record with CommitedNo
  // whatever Commited was asked; only when those stay the same does a requested Commited apply, as
  // in EtagAndCommited. Times are compared in whole milliseconds, so 250.9 ms equals kT0's 250 ms
  // and nothing is written, while 251 ms is a change.
  const Case cases[] = {
      {"SubMillisecondTimeChange_NothingWritten",
       file("f"),
       {.ModifiedAt = Timestamp::FromUnix(1'700'000'000, 250'900'000)},
       false,
       CommitedFlag::CommitedYes,
       false,
       10,
       t0ms,
       "etag-f"},
      {"OneMillisecondLater_CommitedNo",
       file("f"),
       {.ModifiedAt = Timestamp::FromUnix(1'700'000'000, 251'000'000)},
       true,
       CommitedFlag::CommitedNo,
       false,
       10,
       t0ms + 1,
       "etag-f"},
      {"SameValues_NothingWritten",
       file("f"),
       {.Dir = false,
        .ModifiedAt = kT0,
        .Size = 10,
        .Etag = "etag-f",
        .Commited = CommitedFlag::CommitedYes},
       false,
       CommitedFlag::CommitedYes,
       false,
       10,
       t0ms,
       "etag-f"},
      {"FolderTimeAndSize_ForcedToZero",
       folder("d"),
       {.ModifiedAt = t1, .Size = 5},
       false,
       CommitedFlag::CommitedYes,
       true,
       0,
       -1,
       ""},
      {"CommitedYesWithNewSize_StaysNo",
       file("f", kT0, 10, CommitedFlag::CommitedNo),
       {.Size = 11, .Commited = CommitedFlag::CommitedYes},
       true,
       CommitedFlag::CommitedNo,
       false,
       11,
       t0ms,
       "etag-f"},
      {"CommitedYesWithNewTime_StaysNo",
       file("f", kT0, 10, CommitedFlag::CommitedNo),
       {.ModifiedAt = t1, .Commited = CommitedFlag::CommitedYes},
       true,
       CommitedFlag::CommitedNo,
       false,
       10,
       t1.UnixMillis(),
       "etag-f"},
      {"FolderToFileWithCommitedYes_StaysNo",
       folder("d", CommitedFlag::CommitedNo),
       {.Dir = false, .ModifiedAt = t1, .Size = 3, .Commited = CommitedFlag::CommitedYes},
       true,
       CommitedFlag::CommitedNo,
       false,
       3,
       t1.UnixMillis(),
       ""},
      {"EtagAndCommited_OnlyThose",
       file("f", kT0, 10, CommitedFlag::CommitedNo),
       {.Etag = "e2", .Commited = CommitedFlag::CommitedYes},
       true,
       CommitedFlag::CommitedYes,
       false,
       10,
       t0ms,
       "e2"},
      {"FileToFolder_TimeAndSizeCleared",
       file("f"),
       {.Dir = true},
       true,
       CommitedFlag::CommitedNo,
       true,
       0,
       -1,
       "etag-f"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own path, /item0, /item1 and so on, so the records of earlier cases
    // cannot affect a later one.
    const std::string path = "/item" + std::to_string(n++);
    create(path, c.initial);
    const auto writes = impl_->StoreWrites();

    auto updated = db_->UpdateFileSystemItem(path, c.update);
    ASSERT_TRUE(updated.has_value()) << updated.error().Message();
    // A change costs exactly one write and no change costs none; a second write here would show
    // the update going out twice.
    EXPECT_EQ(impl_->StoreWrites() - writes, c.writes ? 1u : 0u);
    // Checks both the record the update returns and a fresh read, so they cannot disagree.
    for (const auto& item : {*updated, get(path)}) {
      EXPECT_EQ(item.Commited, c.commited);
      EXPECT_EQ(item.Dir, c.dir);
      EXPECT_EQ(item.Size, c.size);
      if (c.modifiedMillis < 0) {
        EXPECT_TRUE(item.ModifiedAt.IsZero()) << item.ModifiedAt.RFC3339();
      } else {
        EXPECT_EQ(item.ModifiedAt.UnixMillis(), c.modifiedMillis);
      }
      EXPECT_EQ(item.Etag, c.etag);
    }
  }
  auto missing = db_->UpdateFileSystemItem("/nope", {.Size = 1});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errorx::Is(missing.error(), idb::ErrFsItemNotFound));
}

TEST_F(ItemDBTest, MarkingAwaitingDeletionReachesEveryDescendantAndDropsLostOnes) {
  // The same marking is reached two ways: an update with CommitedAwaitingRemoteDeletion, and
  // MoveItem with the marking flag, whose destination "/ignored" is never created.
  for (auto flags : {std::optional<idb::MoveItemFlags>(),
                     std::optional(idb::MoveItemFlags::MoveItemMarkAwaitingRemoteDeletion)}) {
    SCOPED_TRACE(flags ? "MoveItem" : "UpdateFileSystemItem");
    // The tree is rebuilt on each pass; the delete at the end of the pass frees "/d" so this
    // create does not collide.
    buildTreeWithLostChild();
    if (flags) {
      ASSERT_TRUE(db_->MoveItem("/d", "/ignored", *flags).has_value());
    } else {
      auto r = db_->UpdateFileSystemItem(
          "/d", {.Commited = CommitedFlag::CommitedAwaitingRemoteDeletion});
      ASSERT_TRUE(r.has_value()) << r.error().Message();
    }
    for (const char* path : {"/d", "/d/e", "/d/e/f.txt", "/d/g.txt"}) {
      EXPECT_EQ(get(path).Commited, CommitedFlag::CommitedAwaitingRemoteDeletion) << path;
    }
    // The marking walk removes the lost child's entry from /d instead of failing on it.
    EXPECT_EQ(get("/d").Children.count("lost"), 0u);
    EXPECT_TRUE(notFound("/ignored"));
    ASSERT_TRUE(db_->DeleteFileSystemItem("/d").has_value());
  }
}

// Each folder holds the next one and a file: a tree nested far deeper than a marking that
// recursed once per level could go on a small stack.
TEST_F(ItemDBTest, MarkingAwaitingDeletionOfAVeryDeepTreeReachesTheBottom) {
  // 10,000 levels of nesting; each level holds one folder and one file.
  constexpr int kDepth = 10'000;
  close();
  std::vector<model::UUID> folders(kDepth);
  std::vector<model::UUID> files(kDepth);
  for (int i = 0; i < kDepth; ++i) {
    // The first byte separates folders (1) from files (2) and the next bytes hold i, so all 20,000
    // IDs differ from each other and from the root's all-zero ID.
    folders[i].bytes[0] = 1;
    files[i].bytes[0] = 2;
    std::memcpy(&folders[i].bytes[1], &i, sizeof i);
    std::memcpy(&files[i].bytes[1], &i, sizeof i);
  }
  // The tree is written straight into the file while no instance is open, since building it
  // through CreateFileSystemItem would be far slower.
  testing::EditRaw(dir_.dbPath(), [&](kvstore::Tx& tx) -> errorx::Result<void> {
    FileSystemItem root = folder("");
    root.Children["d"] = {folders[0]};
    // Root first, listing only "d"; every other record goes in the loop below under its hand-built
    // key.
    ERRORX_TRY(tx.Put(kBucketFS, model::UUID{}.Key(), root.JSONEncode()));
    for (int i = 0; i < kDepth; ++i) {
      FileSystemItem f = folder("d");
      f.ID = folders[i];
      if (i + 1 < kDepth) f.Children["d"] = {folders[i + 1]};
      f.Children["f"] = {files[i]};
      ERRORX_TRY(tx.Put(kBucketFS, f.ID.Key(), f.JSONEncode()));
      FileSystemItem leaf = file("f");
      leaf.ID = files[i];
      ERRORX_TRY(tx.Put(kBucketFS, leaf.ID.Key(), leaf.JSONEncode()));
    }
    return {};
  });
  open();

  errorx::Result<void> marked;
  // Runs the marking on a small stack, so a walk that recursed once per level would overflow there
  // instead of passing.
  testing::OnSmallStack([&] {
    marked = db_->MoveItem("/d", "", idb::MoveItemFlags::MoveItemMarkAwaitingRemoteDeletion);
  });
  ASSERT_TRUE(marked.has_value()) << marked.error().Message();
  close();
  const auto items = RawItems(dir_.dbPath());
  // 2 × 10,000 + 1 = 20,001 records: the root plus every folder and file, so the marking dropped
  // nothing.
  ASSERT_EQ(items.size(), static_cast<std::size_t>(2 * kDepth + 1));
  for (const auto& [id, item] : items) {
    if (id.IsNil()) continue;
    ASSERT_EQ(item.Commited, CommitedFlag::CommitedAwaitingRemoteDeletion)
        << (item.Dir ? "folder " : "file ") << int(id.bytes[1]) + 256 * int(id.bytes[2]);
  }
  // Reopened so that TearDown has an open database to close.
  open();
}

TEST_F(ItemDBTest, MovesRenameAndRelocate) {
  create("/a", folder("a"));
  create("/b", folder("b"));
  create("/a/x", file("x"));
  const auto id = get("/a/x").ID;

  // A rename keeps the ID; the record's Name follows the new last component of the path.
  ASSERT_TRUE(db_->MoveItem("/a/x", "/a/y", idb::MoveItemFlags::MoveItemUpdatePath).has_value());
  auto a = get("/a");
  ASSERT_EQ(a.Children.size(), 1u);
  EXPECT_EQ(a.Children.at("y").ID, id);
  EXPECT_EQ(get("/a/y").Name, "y");
  EXPECT_TRUE(notFound("/a/x"));

  // A move to another folder removes the entry from the old parent and adds it to the new one.
  ASSERT_TRUE(db_->MoveItem("/a/y", "/b/z", idb::MoveItemFlags::MoveItemUpdatePath).has_value());
  EXPECT_TRUE(get("/a").Children.empty());
  EXPECT_EQ(get("/b/z").ID, id);

  // Onto its own path: the entry stays.
  ASSERT_TRUE(db_->MoveItem("/b/z", "/b/z", idb::MoveItemFlags::MoveItemUpdatePath).has_value());
  EXPECT_EQ(get("/b/z").ID, id);

  auto missing = db_->MoveItem("/b/nope", "/b/q", idb::MoveItemFlags::MoveItemUpdatePath);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errorx::Is(missing.error(), idb::ErrFsItemNotFound));
  // The destination's parent does not exist, so the move fails and the record keeps its name.
  auto noTarget = db_->MoveItem("/b/z", "/nope/q", idb::MoveItemFlags::MoveItemUpdatePath);
  ASSERT_FALSE(noTarget.has_value());
  EXPECT_EQ(get("/b/z").Name, "z");  // a refused move changes nothing

  reopen();
  EXPECT_EQ(get("/b/z").ID, id);
  EXPECT_TRUE(get("/a").Children.empty());
}

TEST_F(ItemDBTest, MoveOntoAnotherItemOrIntoItselfIsRefusedAndChangesNothing) {
  create("/a", folder("a"));
  create("/a/b", folder("b"));
  create("/a/b/c", folder("c"));
  create("/a/f.txt", file("f.txt"));
  create("/g.txt", file("g.txt"));
  close();
  // A raw snapshot taken with the database closed; after the refused moves the file must hold
  // exactly these records.
  const auto before = RawItems(dir_.dbPath());
  open();

  struct Case {
    const char* name;
    const char* from;
    const char* to;
    errorx::Error want;
  };
  // A destination that exists is refused first, even when it lies inside the source, as "/a" onto
  // "/a/b" shows; the root moved anywhere counts as moving into itself, since every path lies
  // under it.
  const Case cases[] = {
      {"OntoSiblingFile", "/g.txt", "/a", idb::ErrFsItemAlreadyExists},
      {"OntoFileInOtherFolder", "/g.txt", "/a/f.txt", idb::ErrFsItemAlreadyExists},
      {"FolderOntoItsOwnChild", "/a", "/a/b", idb::ErrFsItemAlreadyExists},
      {"OntoTheRoot", "/a/b", "/", idb::ErrFsItemAlreadyExists},
      {"IntoItsOwnFolder", "/a", "/a/x", idb::ErrFsItemMoveIntoItself},
      {"IntoAGrandchild", "/a", "/a/b/c/x", idb::ErrFsItemMoveIntoItself},
      {"TheRootAnywhere", "/", "/z", idb::ErrFsItemMoveIntoItself},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = db_->MoveItem(c.from, c.to, idb::MoveItemFlags::MoveItemUpdatePath);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errorx::Is(r.error(), c.want)) << r.error().Message();
  }
  // Nothing changed, in memory or in the file; the tree can still be deleted (no cycle).
  EXPECT_EQ(get("/a/b").Name, "b");
  EXPECT_EQ(get("/g.txt").Name, "g.txt");
  EXPECT_EQ(get("/a").Children.size(), 2u);
  close();
  // The refused moves wrote nothing to the file.
  EXPECT_EQ(RawItems(dir_.dbPath()), before);
  open();
  // Deleting /a gets through its whole subtree, which a move that had made a folder its own
  // descendant would not allow.
  ASSERT_TRUE(db_->DeleteFileSystemItem("/a").has_value());
  close();
  // Only the root and g.txt remain.
  EXPECT_EQ(RawItems(dir_.dbPath()).size(), 2u);  // the root and g.txt
  open();
}

TEST_F(ItemDBTest, BatchCreatesInOrderReportsEachEntryAndCommitsOnce) {
  create("/old", file("old"));
  const auto commits = impl_->StoreCommits();
  // Entries are applied in order, so "/d/x.txt" finds the "/d" created just before it, and the
  // second "/d/x.txt" collides with the first.
  const std::vector<idb::FileSystemItemCreation> batch = {
      {"/d", folder("d")},
      {"/d/x.txt", file("x.txt", kT0, 5)},  // its parent comes from
                                            // the same batch
      {"/old", file("old")},
      {"/missing/y", file("y")},
      {"/d/e", folder("e")},
      {"/d/x.txt", file("x.txt")},
      {"/d/e/z", file("z", kT0, 7)},
  };
  // One result for each entry, in the same order; a failed entry does not stop the ones after it.
  const auto results = db_->CreateFileSystemItems(batch);
  ASSERT_EQ(results.size(), batch.size());
  // A default Error is empty and stands for success; the rest name the error each entry must give.
  const errorx::Error want[] = {
      {}, {}, idb::ErrFsItemAlreadyExists, idb::ErrFsItemNotFound, {}, idb::ErrFsItemAlreadyExists,
      {}};
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(batch[i].Path);
    if (want[i]) {
      EXPECT_TRUE(errorx::Is(results[i], want[i])) << (results[i] ? results[i].Message() : "ok");
    } else {
      EXPECT_FALSE(results[i]) << results[i].Message();
    }
  }
  // The whole batch, failures included, costs one commit.
  EXPECT_EQ(impl_->StoreCommits() - commits, 1u);
  EXPECT_TRUE(db_->CreateFileSystemItems({}).empty());

  reopen();
  // The size 5 given by the first "/d/x.txt" survives, so the colliding second entry replaced
  // nothing.
  EXPECT_EQ(get("/d/x.txt").Size, 5u);
  EXPECT_EQ(get("/d/e/z").Size, 7u);
  EXPECT_EQ(get("/d").Children.size(), 2u);
  EXPECT_TRUE(notFound("/missing"));
}

// Eighty callers at once: the first one's transaction is held until the other seventy-nine
// have made their changes, which then all go into the second transaction.
TEST_F(ItemDBTest, ConcurrentCallersShareOneTransaction) {
  constexpr int kCallers = 80;
  create("/d", folder("d"));
  // The latch must be counted down once by each of the 80 callers, otherwise the wait in the
  // second hook never returns and the test hangs.
  std::latch joined(kCallers);
  std::atomic<int> writes{0};
  // The first hook counts each caller in; the second runs on each write, and fetch_add makes only
  // the first writer wait until every caller is in.
  impl_->SetHooksForTest([&] { joined.count_down(); },
                         [&] {
                           if (writes.fetch_add(1) == 0) joined.wait();
                         });
  const auto commits = impl_->StoreCommits();
  std::vector<std::thread> callers;
  std::vector<errorx::Result<void>> results(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      results[static_cast<std::size_t>(i)] =
          i % 2 == 0 ? db_->CreateFileSystemItem("/d/f" + std::to_string(i), file("f"))
                     : db_->CreateFileSystemItem("/d/g" + std::to_string(i), folder("g"));
    });
  }
  for (auto& c : callers) c.join();
  // Hooks are cleared before the latch and counter go out of scope, since later writes would call
  // them through dangling references.
  impl_->SetHooksForTest(nullptr, nullptr);
  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error().Message();
  // Two commits: the held first one and the shared second one; more would show callers committing
  // alone.
  EXPECT_EQ(impl_->StoreCommits() - commits, 2u);
  reopen();
  // All 80 children are in the file after a reopen, none lost while sharing transactions.
  EXPECT_EQ(get("/d").Children.size(), static_cast<std::size_t>(kCallers));
}

// Adding a child must not rewrite the whole folder record each time: the bytes written for N
// creations in one folder, one call each, grow linearly with N.
TEST_F(ItemDBTest, FillingOneFolderWritesLinearlyManyBytes) {
  constexpr int kFiles = 3000;
  create("/big", folder("big"));
  const auto bytes = impl_->StoreBytesWritten();
  for (int i = 0; i < kFiles; ++i) create("/big/file-" + std::to_string(i), file("f"));
  const auto written = impl_->StoreBytesWritten() - bytes;
  // A file record is about 250 bytes; rewriting the folder each time would cost about
  // kFiles * kFiles * 30 bytes (270 MB).
  EXPECT_LT(written, static_cast<std::uint64_t>(kFiles) * 1000) << written << " bytes";
  EXPECT_EQ(get("/big").Children.size(), static_cast<std::size_t>(kFiles));
}

// A folder whose child entries are kept beside its record reads back whole from the file, with
// the entries that were added and without those that were removed or moved away.
TEST_F(ItemDBTest, FolderReadFromTheFileCarriesItsNewestChildren) {
  create("/big", folder("big"));
  create("/other", folder("other"));
  // 150 children leave the folder's last 19 additions as entries beside its record.
  for (int i = 0; i < 150; ++i) create("/big/f" + std::to_string(i), file("f"));
  // Deletes f0, f10, up to f140: 15 children.
  for (int i = 0; i < 150; i += 10) {
    ASSERT_TRUE(db_->DeleteFileSystemItem("/big/f" + std::to_string(i)).has_value());
  }
  // Moves one child out of the folder; the rename after it keeps the count the same.
  ASSERT_TRUE(
      db_->MoveItem("/big/f1", "/other/f1", idb::MoveItemFlags::MoveItemUpdatePath).has_value());
  ASSERT_TRUE(
      db_->MoveItem("/big/f2", "/big/renamed", idb::MoveItemFlags::MoveItemUpdatePath).has_value());
  const auto bigID = get("/big").ID;
  // Moving past the lifetime and one more sweep interval makes sure a sweep has evicted /big, so
  // the next get rebuilds it from the file.
  clock_.Advance(kCacheLifetime + kCacheSweepInterval);
  ASSERT_FALSE(impl_->IsCached(bigID));

  const auto big = get("/big");
  // 150 − 15 deleted − 1 moved away = 134.
  EXPECT_EQ(big.Children.size(), 134u);
  EXPECT_EQ(big.Children.count("f0"), 0u);
  EXPECT_EQ(big.Children.count("f1"), 0u);
  EXPECT_EQ(big.Children.count("f2"), 0u);
  EXPECT_EQ(big.Children.count("f149"), 1u);
  EXPECT_EQ(get("/big/renamed").Name, "renamed");
  EXPECT_EQ(get("/other").Children.count("f1"), 1u);

  // Closing writes every folder whole: the file then holds complete records only.
  close();
  // No side entries remain in the file after close; every folder has been folded into its own
  // record.
  EXPECT_TRUE(RawBucket(dir_.dbPath(), kBucketChildren).empty());
  const auto items = RawItems(dir_.dbPath());
  // The complete record on disk equals what the folder read gave just before closing.
  EXPECT_EQ(items.at(bigID).Children, big.Children);
  open();
}

// Reading a folder with its children answers as reading each alone would, from the file (a
// child folder whose newest entries are kept beside its record included) as from memory, and
// leaves out a child whose record is lost.
TEST_F(ItemDBTest, FolderWithChildrenAnswersAsReadingEachChildAlone) {
  create("/d", folder("d"));
  create("/d/sub", folder("sub"));
  create("/d/a.txt", file("a.txt", kT0, 1));
  create("/d/lost", file("lost"));
  const auto lost = get("/d/lost").ID;
  // The record of /d/lost is deleted from the file while /d still names it.
  close();
  testing::EditRaw(dir_.dbPath(),
                   [&](kvstore::Tx& tx) { return tx.Delete(kBucketFS, lost.Key()); });
  open();
  // 150 children in /d/sub give it entries kept beside its record, which the batch read must merge
  // in.
  for (int i = 0; i < 150; ++i) create("/d/sub/f" + std::to_string(i), file("f"));
  const auto subID = get("/d/sub").ID;
  // Evicts /d/sub so the batch read must load it from the file.
  clock_.Advance(kCacheLifetime + kCacheSweepInterval);
  ASSERT_FALSE(impl_->IsCached(subID));
  // Created after the sweep, so b.txt is still held in memory when the batch read runs.
  create("/d/b.txt", file("b.txt", kT0, 2));  // in memory

  const auto reads = impl_->StoreReads();
  auto r = db_->GetFolderWithChildren("/d");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_LE(impl_->StoreReads() - reads, 4u);  // the root, /d, /d/sub and /d/a.txt at most
  EXPECT_EQ(r->Folder.Name, "d");
  // sub, a.txt and b.txt; the lost child is left out rather than failing the call.
  ASSERT_EQ(r->Children.size(), 3u);
  EXPECT_EQ(r->Children.count("lost"), 0u);
  EXPECT_EQ(r->Children.at("sub").Children.size(), 150u);
  for (const char* name : {"sub", "a.txt", "b.txt"}) {
    const auto alone = get(std::string("/d/") + name);
    const auto& batch = r->Children.at(name);
    EXPECT_EQ(batch.ID, alone.ID) << name;
    EXPECT_EQ(batch.Size, alone.Size) << name;
    EXPECT_EQ(batch.Children, alone.Children) << name;
    // Each child matches what reading it alone gives, whether it came from the file or from
    // memory.
    EXPECT_TRUE(batch == alone) << name;
  }
  EXPECT_TRUE(notFound("/d/lost"));
  auto missing = db_->GetFolderWithChildren("/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errorx::Is(missing.error(), idb::ErrFsItemNotFound));
}

TEST_F(ItemDBTest, DeleteRemovesTheWholeSubtreeFromTheFile) {
  create("/a", folder("a"));
  create("/a/b", folder("b"));
  create("/a/b/c.txt", file("c.txt"));
  create("/a/d.txt", file("d.txt"));
  create("/e", file("e"));
  const auto eID = get("/e").ID;

  // Deleting a folder removes its whole subtree, not only its entry in the root.
  ASSERT_TRUE(db_->DeleteFileSystemItem("/a").has_value());
  EXPECT_TRUE(notFound("/a"));
  EXPECT_TRUE(notFound("/a/b/c.txt"));
  auto again = db_->DeleteFileSystemItem("/a");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(errorx::Is(again.error(), idb::ErrFsItemNotFound));
  // A path whose parent is missing is also reported as not found.
  auto noParent = db_->DeleteFileSystemItem("/zz/a");
  ASSERT_FALSE(noParent.has_value());
  EXPECT_TRUE(errorx::Is(noParent.error(), idb::ErrFsItemNotFound));

  close();
  const auto items = RawItems(dir_.dbPath());
  // Only the root and /e are left in the file; no record of the deleted subtree remains.
  ASSERT_EQ(items.size(), 2u);
  const auto& root = items.at(model::UUID{});
  ASSERT_EQ(root.Children.size(), 1u);
  EXPECT_EQ(root.Children.at("e").ID, eID);
  EXPECT_TRUE(items.contains(eID));
}

TEST_F(ItemDBTest, DanglingEntryIsReportedOnceAndRemoved) {
  create("/a", folder("a"));
  create("/a/b", file("b"));
  const auto bID = get("/a/b").ID;
  close();
  testing::EditRaw(dir_.dbPath(), [&](kvstore::Tx& tx) { return tx.Delete(kBucketFS, bID.Key()); });
  open();

  // The first read of /a still lists b: the entry is only found to dangle once b itself is read.
  EXPECT_EQ(get("/a").Children.count("b"), 1u);
  // Reading b finds no record, reports not found and drops the entry from /a.
  EXPECT_TRUE(notFound("/a/b"));
  EXPECT_EQ(get("/a").Children.count("b"), 0u);
  // The raw read after close shows that the dropped entry also left the file.
  close();
  const auto items = RawItems(dir_.dbPath());
  bool found = false;
  for (const auto& [id, item] : items) {
    if (item.Name == "a") {
      found = true;
      EXPECT_TRUE(item.Children.empty());
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(ItemDBTest, RecordThatDoesNotDecodeIsAnError) {
  create("/a", file("a"));
  const auto id = get("/a").ID;
  close();
  // A truncated JSON value stored under the record's key.
  testing::EditRaw(dir_.dbPath(),
                   [&](kvstore::Tx& tx) { return tx.Put(kBucketFS, id.Key(), "{\"dir\":"); });
  open();
  auto r = db_->GetFileSystemItem("/a");
  ASSERT_FALSE(r.has_value());
  // A record that does not decode is a distinct error, so callers do not take corruption for
  // absence.
  EXPECT_FALSE(errorx::Is(r.error(), idb::ErrFsItemNotFound));
}

TEST_F(ItemDBTest, SettingsRoundTrip) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    errorx::Result<std::string> want;
  };
  // The cases run in order on one database: after "Stored", storing an empty string reads back as
  // ErrNotFound, so an empty path counts as unset.
  const Case cases[] = {
      {"NeverStored", std::nullopt, errorx::Fail(idb::ErrNotFound)},
      {"Stored", "D:\\Sync\\caf\xc3\xa9", "D:\\Sync\\caf\xc3\xa9"},
      {"EmptyIsNotFound", "", errorx::Fail(idb::ErrNotFound)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      ASSERT_TRUE(db_->SetUserStoragePath(*c.stored).has_value());
    }
    // Each case reads back after a reopen, from the file.
    reopen();
    auto got = db_->GetUserStoragePath();
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error(), c.want.error());
    }
  }

  // Before any set, the option gives ErrNotFound rather than false.
  auto never = db_->UserOptionHomeItemsPinnedByDefaultIs();
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error(), idb::ErrNotFound);
  for (bool flag : {true, false}) {
    ASSERT_TRUE(db_->UserOptionHomeItemsPinnedByDefaultSet(flag).has_value());
    reopen();
    EXPECT_EQ(db_->UserOptionHomeItemsPinnedByDefaultIs().value(), flag);
  }
  close();
  // After the loop the last value set is false, stored as one zero byte under this key in bucket
  // meta.
  EXPECT_EQ(RawBucket(dir_.dbPath(), kBucketMeta).at("user_option_home_items_pinned_by_default"),
            std::string(1, '\0'));
}

TEST_F(ItemDBTest, CachedRecordExpiresThirtySecondsAfterItsStoreEvenWhenRead) {
  create("/a", file("a"));
  const auto id = get("/a").ID;
  const auto reads = impl_->StoreReads();
  // Reads once a second for 29 s; every read is served from the cache, and a read does not extend
  // the entry's life.
  for (int second = 1; second < 30; ++second) {
    clock_.Advance(1s);
    EXPECT_EQ(get("/a").ID, id);
    ASSERT_TRUE(impl_->IsCached(id)) << "at " << second << " s";
  }
  // No store reads at all while the record was cached.
  EXPECT_EQ(impl_->StoreReads(), reads);
  clock_.Advance(1s);  // the sweep at 30 s
  EXPECT_FALSE(impl_->IsCached(id));
  // After eviction the next get reads the file and caches the record again.
  EXPECT_EQ(get("/a").ID, id);
  EXPECT_GT(impl_->StoreReads(), reads);
  EXPECT_TRUE(impl_->IsCached(id));
}

TEST_F(ItemDBTest, SecondOpenOfTheSameFileFailsAfterTwoSecondsNamingIt) {
  // A separate clock: the second open's wait advances only when this test advances other.
  clockx::ManualClock other;
  const auto start = other.Now();
  auto second = std::async(std::launch::async, [&] { return NewUserDB("A", dir_.base(), other); });
  // WaitForPending(1) waits until the second open has something pending on the clock, then time
  // moves 50 ms, repeating until 2 s have passed.
  while (other.Now() - start < 2s) {
    other.WaitForPending(1);
    other.Advance(50ms);
  }
  auto r = second.get();
  ASSERT_FALSE(r.has_value());
  // The error names the database file, so a user can tell which file is locked.
  EXPECT_NE(r.error().Message().find(dir_.dbPath()), std::string::npos) << r.error().Message();
  // The failed second open does not disturb the instance that already holds the file.
  EXPECT_TRUE(get("/").Dir);  // the first stays usable
}

TEST_F(ItemDBTest, ClosedDatabaseRefusesWork) {
  // Closed through db_ without reset, so the calls below reach a closed instance.
  ASSERT_TRUE(db_->Close().has_value());
  const auto item = db_->GetFileSystemItem("/");
  ASSERT_FALSE(item.has_value());
  // Callers tell a stopping session apart from a failure by this error.
  EXPECT_TRUE(errorx::Is(item.error(), idb::ErrDatabaseNotOpen)) << item.error().Message();
  const auto created = db_->CreateFileSystemItem("/a", file("a"));
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(errorx::Is(created.error(), idb::ErrDatabaseNotOpen));
  // Settings are refused on a closed database as well.
  EXPECT_FALSE(db_->GetUserStoragePath().has_value());
  // A second Close succeeds.
  EXPECT_TRUE(db_->Close().has_value());
}

TEST_F(ItemDBTest, ConcurrentUsersOfOneDatabase) {
  constexpr int kThreads = 4;
  constexpr int kFiles = 60;
  std::atomic<bool> done{false};
  // Moves manual time 3 s per step, so sweeps and expirations happen while the workers read and
  // write.
  std::thread ticker([&] {
    // Drives the cache sweeps while the workers run.
    while (!done.load()) {
      clock_.Advance(3s);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const std::string dir = "/t" + std::to_string(t);
      ASSERT_TRUE(db_->CreateFileSystemItem(dir, folder("t")).has_value());
      for (int i = 0; i < kFiles; ++i) {
        const std::string path = dir + "/f" + std::to_string(i);
        ASSERT_TRUE(db_->CreateFileSystemItem(path, file("f")).has_value());
        ASSERT_TRUE(db_->GetFileSystemItem(path).has_value());
        // The size 1000 + i lets the check below find which update landed on which file.
        ASSERT_TRUE(db_->UpdateFileSystemItem(path, {.Size = 1000u + i}).has_value());
        // Deletes f9, f19, up to f59: 6 of the 60, leaving 54 = kFiles − kFiles / 10.
        if (i % 10 == 9) {
          ASSERT_TRUE(db_->DeleteFileSystemItem(path).has_value());
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  ticker.join();

  reopen();
  for (int t = 0; t < kThreads; ++t) {
    const auto dir = get("/t" + std::to_string(t));
    EXPECT_EQ(dir.Children.size(), static_cast<std::size_t>(kFiles - kFiles / 10));
    // f3 survived (3 is not 9 mod 10) and carries its update, 1000 + 3.
    EXPECT_EQ(get("/t" + std::to_string(t) + "/f3").Size, 1003u);
  }
}

TEST_F(ItemDBTest, ManyChildrenOfOneFolderAreAllWrittenByClose) {
  create("/big", folder("big"));
  // 300 children, enough that some are still kept beside the folder's record when close runs.
  for (int i = 0; i < 300; ++i) create("/big/f" + std::to_string(i), file("f"));
  close();
  const auto items = RawItems(dir_.dbPath());
  // 302 = the root, /big and its 300 children.
  EXPECT_EQ(items.size(), 302u);
  std::size_t children = 0;
  for (const auto& [id, item] : items) {
    if (item.Name == "big") children = item.Children.size();
  }
  EXPECT_EQ(children, 300u);
}

TEST(ItemDBFilesTest, FileThatIsNotADatabaseFailsToOpen) {
  TempDir dir;
  {
    // Fills the database path with 8192 bytes that are not a database.
    std::ofstream out(dir.dbPath());
    out << std::string(8192, 'z');
  }
  clockx::ManualClock clock;
  auto db = NewUserDB("A", dir.base(), clock);
  ASSERT_FALSE(db.has_value());
  // The open fails and the error names the file.
  EXPECT_NE(db.error().Message().find(dir.dbPath()), std::string::npos) << db.error().Message();
}

// The variable that names the user's profile folder, and a way to set it (nullptr: unset).
#ifdef _WIN32
constexpr const char* kHomeVar = "USERPROFILE";
// On Windows an empty value stands for unset.
void SetHome(const char* value) {
  _putenv_s(kHomeVar, value != nullptr ? value : "");
}
#else
constexpr const char* kHomeVar = "HOME";
// Unlike Windows, POSIX needs unsetenv to remove the variable; an empty value would leave it set.
void SetHome(const char* value) {
  if (value != nullptr) {
    setenv(kHomeVar, value, 1);
  } else {
    unsetenv(kHomeVar);
  }
}
#endif

TEST(ItemDBFilesTest, UserDBExistsLooksForTheDatabaseInTheProfile) {
  TempDir home;
  const char* old = std::getenv(kHomeVar);
  // Copied before SetHome, since setenv may invalidate the pointer getenv returned.
  const std::string saved = old != nullptr ? old : "";
  SetHome(home.path().string().c_str());

  // The profile folder exists but the storage folder does not; that is false without error.
  EXPECT_FALSE(UserDBExists("A").value());  // not even the storage folder exists yet
  const std::string base = config::GetUserSystemDataPath("A").value();
  // Creates the storage root only; the database file still does not exist.
  std::filesystem::create_directories(config::GetStoragePathRoot().value());
  EXPECT_FALSE(UserDBExists("A").value());
  {
    clockx::ManualClock clock;
    auto db = NewUserDB("A", base, clock);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    ASSERT_TRUE((*db)->Close().has_value());
  }
  EXPECT_TRUE(UserDBExists("A").value());
  // Another account's database is looked for under its own name and is not found.
  EXPECT_FALSE(UserDBExists("B").value());

  SetHome(nullptr);
  // With the profile variable unset, the lookup fails instead of answering false.
  EXPECT_FALSE(UserDBExists("A").has_value());
  // Restored only if it was set before; otherwise it stays unset as it was.
  if (old != nullptr) SetHome(saved.c_str());
}

#ifdef _WIN32
// The user's profile folder may lie deep or be named outside ASCII: the database, its lock file
// and its log of changes open there near MAX_PATH and past it, and past the 1040 bytes that
// SQLite's default file layer holds of a path. (Linux has neither limit; the SQLite build there
// holds 512 bytes of a path, which real home folders stay far below.)
TEST(ItemDBFilesTest, OpensInAFolderNearAndPastTheLengthLimits) {
  constexpr std::size_t kMaxPath = 260;  // Windows' MAX_PATH
  constexpr std::size_t kDbName = 5;     // "\A.db" after the folder
  struct Case {
    const char* name;
    std::size_t dbPathUnits;
    bool pastSqliteBytes;
  };
  // Lengths of the .db path in UTF-16 units: one below, at and past MAX_PATH, and one far past it.
  const Case cases[] = {
      {"LastBelowMaxPath", kMaxPath - 1, false},
      {"AtMaxPath", kMaxPath, false},
      {"PastMaxPath", 300, false},
      {"PastSqlitesDefaultBytes", 520, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp("itemdb_long");
    // The folder is made 5 units shorter than the wanted path, leaving room for "\A.db".
    auto folder = testkit::MakeFolderOfLength(tmp.Path(), c.dbPathUnits - kDbName);
    ASSERT_TRUE(folder) << folder.error().Message();
    const std::string base = *folder + "\\A";
    ASSERT_EQ(testkit::WindowsLength(base + ".db"), c.dbPathUnits);
    // base plus ".db" in UTF-8 bytes is compared with 1040; only the last case must exceed it.
    EXPECT_EQ(base.size() + 3 > 1040, c.pastSqliteBytes) << base.size();
    clockx::ManualClock clock;
    {
      auto db = NewUserDB("A", base, clock);
      ASSERT_TRUE(db) << db.error().Message();
      // A record written and, after a reopen, read back shows the data lives at that path.
      ASSERT_TRUE((*db)->CreateFileSystemItem("/f", file("f")));
      ASSERT_TRUE((*db)->Close());
    }
    auto db = NewUserDB("A", base, clock);
    ASSERT_TRUE(db) << db.error().Message();
    auto item = (*db)->GetFileSystemItem("/f");
    ASSERT_TRUE(item) << item.error().Message();
    EXPECT_EQ(item->Etag, "etag-f");
    ASSERT_TRUE((*db)->Close());
    // The files lie in the folder asked for, under their own names.
    auto dir = dirx::Dir::Open(*folder);
    ASSERT_TRUE(dir) << dir.error().Message();
    auto names = dir->Names();
    ASSERT_TRUE(names) << names.error().Message();
    // After close only the database and its lock file remain, under their own names.
    EXPECT_EQ(*names, (std::vector<std::string>{"A.db", "A.db.lock"}));
  }
}
#endif

}  // namespace
}  // namespace itemdb
