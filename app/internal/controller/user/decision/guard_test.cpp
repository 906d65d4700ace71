// The user changes local data between the engine's decision and its execution, before the
// database has heard of it: nothing the user made may be lost.

#include "app/internal/controller/user/decision/fixture_test.h"

namespace decision::testing {
namespace {

// Fixture for the tests that do not fit the table of cases below.
class GuardTest : public DecisionTest {};

// One race per case: arrange sets up disk, database and server, the engine decides on path with
// flag, then userChange edits the disk before the attempt runs. Every file in mustStay must still
// hold its content afterwards.
struct guardCase {
  const char* name;
  std::function<void(DecisionTest&)> arrange;  // disk, database and server before the decision
  const char* path;
  DecisionFlag flag;
  std::function<void(DecisionTest&)> userChange;              // after the decision
  std::vector<std::pair<const char*, const char*>> mustStay;  // file and content
};

const guardCase kGuardCases[] = {
    {"DeleteLocalOfRewrittenFile",
     [](DecisionTest& t) {
       WriteFile(t.Local("/home/f.txt"), "old");
       t.Commit("/home/f.txt", "e-f");
     },
     "/home/f.txt",
     DecisionFlag::DecisionDeleteLocal,
     [](DecisionTest& t) { WriteFile(t.Local("/home/f.txt"), "new text"); },
     {{"/home/f.txt", "new text"}}},
    {"DeleteLocalOfFileWithSameSizeAndNewTime",
     [](DecisionTest& t) {
       WriteFile(t.Local("/home/f.txt"), "old");
       t.Commit("/home/f.txt", "e-f");
     },
     "/home/f.txt",
     DecisionFlag::DecisionDeleteLocal,
     [](DecisionTest& t) {
       // "new" has the same three bytes as "old", so only the modification time, moved three
       // seconds on, differs from the committed record; the guard's timestamp comparison is what
       // must catch this.
       WriteFile(t.Local("/home/f.txt"), "new");
       fs::last_write_time(t.Local("/home/f.txt"),
                           fs::last_write_time(t.Local("/home/f.txt")) + std::chrono::seconds(3));
     },
     {{"/home/f.txt", "new"}}},
    {"DeleteLocalOfFolderWithNewFile",
     [](DecisionTest& t) {
       // Only the folder and a.txt are recorded, so the later sub/new.txt has no record and the
       // guard's walk below the folder refuses the deletion.
       WriteFile(t.Local("/home/dir/a.txt"), "a");
       t.Commit("/home/dir", "");
       t.Commit("/home/dir/a.txt", "e-a");
     },
     "/home/dir",
     DecisionFlag::DecisionDeleteLocal,
     [](DecisionTest& t) { WriteFile(t.Local("/home/dir/sub/new.txt"), "fresh"); },
     {{"/home/dir/a.txt", "a"}, {"/home/dir/sub/new.txt", "fresh"}}},
    {"DeleteLocalOfFolderWithEditedFile",
     [](DecisionTest& t) {
       WriteFile(t.Local("/home/dir/a.txt"), "a");
       t.Commit("/home/dir", "");
       t.Commit("/home/dir/a.txt", "e-a");
     },
     "/home/dir",
     DecisionFlag::DecisionDeleteLocal,
     [](DecisionTest& t) { WriteFile(t.Local("/home/dir/a.txt"), "edited"); },
     {{"/home/dir/a.txt", "edited"}}},
    {"DownloadOverEditedFile",
     [](DecisionTest& t) {
       // The server's newer version makes the engine choose a download, and the user's edit to the
       // local v1 must not be overwritten by it.
       t.RemoteFile("/home/g.txt", "server v2");
       WriteFile(t.Local("/home/g.txt"), "v1");
       t.Commit("/home/g.txt", "e-v1");
     },
     "/home/g.txt",
     DecisionFlag::DecisionDownloadRemote,
     [](DecisionTest& t) { WriteFile(t.Local("/home/g.txt"), "my v1 edit"); },
     {{"/home/g.txt", "my v1 edit"}}},
    {"FolderReplacedByFileWhileFileAddedInside",
     [](DecisionTest& t) {
       // The server holds a file where a folder stands locally, so the decision is
       // delete-then-download; the delete's guard must stop it before anything is removed or
       // downloaded.
       t.RemoteFile("/home/x", "a file now");
       WriteFile(t.Local("/home/x/in.txt"), "in");
       t.Commit("/home/x", "");
       t.Commit("/home/x/in.txt", "e-in");
     },
     "/home/x",
     DecisionFlag::DecisionDeleteLocalAndDownloadRemote,
     [](DecisionTest& t) { WriteFile(t.Local("/home/x/mine.txt"), "mine"); },
     {{"/home/x/in.txt", "in"}, {"/home/x/mine.txt", "mine"}}},
};

class GuardCaseTest : public DecisionTest, public ::testing::WithParamInterface<guardCase> {};

// Each case follows the same path: decide before the change, snapshot the record, change the disk,
// then expect a retry, intact files, an untouched record and exactly one report.
TEST_P(GuardCaseTest, ChangedLocalDataIsNeverRemoved) {
  const guardCase& c = GetParam();
  c.arrange(*this);
  Start();
  auto d = Decide("/home", c.path);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Flag, c.flag);
  // The record is taken before the user's change so the check at the end proves the refused
  // attempt wrote nothing to the database.
  const auto before = Record(c.path);
  c.userChange(*this);
  // Logs are captured only around the attempt, so the count below covers nothing logged while
  // deciding.
  scopedCapture logs;
  EXPECT_EQ(FateName(Run(*d)), std::string(FateName(Fate::kRetried)));
  for (const auto& [file, content] : c.mustStay) {
    EXPECT_EQ(ReadFile(Local(file)), content) << file;
  }
  EXPECT_EQ(Record(c.path), before);
  // The refusal is logged once, not once per child visited by the guard.
  EXPECT_EQ(logs->containing("local item changed").size(), 1u);
}

// Each case's name becomes the test's name.
INSTANTIATE_TEST_SUITE_P(Races, GuardCaseTest, ::testing::ValuesIn(kGuardCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A refused deletion must not keep coming back once the database has caught up with the user's
// edit.
TEST_F(GuardTest, RefusedDeletionIsDroppedOnceTheDatabaseHearsOfTheChange) {
  WriteFile(Local("/home/f.txt"), "old");
  Commit("/home/f.txt", "e-f");
  Start();
  auto d = Decide("/home", "/home/f.txt");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Flag, DecisionFlag::DecisionDeleteLocal);
  WriteFile(Local("/home/f.txt"), "new text");
  ASSERT_EQ(FateName(Run(*d)), std::string(FateName(Fate::kRetried)));

  // The file-system event arrives: the item is uncommitted now.
  ASSERT_TRUE(db_->UpdateFileSystemItem(
      "/home/f.txt", idb::FileSystemItemUpdate{.Size = 8, .Commited = CommitedFlag::CommitedNo}));
  // The retried item is taken off the local decision queue and attempted again; with the record
  // now uncommitted (size 8, the length of "new text"), the re-check no longer holds the deletion,
  // so it is dropped instead of retried.
  stage_->HandleDecisionNotUpload(mctx(), Take(*localQueue_));
  EXPECT_EQ(FateName(FateNow(*d)), std::string(FateName(Fate::kDropped)));
  EXPECT_EQ(ReadFile(Local("/home/f.txt")), "new text");
  // What the engine wants now is the upload of the user's version.
  auto next = Decide("/home", "/home/f.txt");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Flag, DecisionFlag::DecisionUploadLocal);
}

// The walk below a folder also stops at a file that was never recorded, not only at recorded files
// that were edited.
TEST_F(GuardTest, UnknownItemBelowAFolderKeepsIt) {
  // A conflict copy is never recorded in the database; deleting its folder would lose it.
  WriteFile(Local("/home/dir/a.txt"), "a");
  Commit("/home/dir", "");
  Commit("/home/dir/a.txt", "e-a");
  WriteFile(Local("/home/dir/a (Local Conflict).txt"), "older local version");
  Start();
  auto d = Decide("/home", "/home/dir");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Flag, DecisionFlag::DecisionDeleteLocal);
  EXPECT_EQ(FateName(Run(*d)), std::string(FateName(Fate::kRetried)));
  EXPECT_EQ(ReadFile(Local("/home/dir/a (Local Conflict).txt")), "older local version");
}

}  // namespace
}  // namespace decision::testing
