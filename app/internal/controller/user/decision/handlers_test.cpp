/*
 * Tests the decision handlers end to end against a fake server, a temporary sync root and a
 * database. Most tests seed the server with RemoteFile or RemoteDir, the disk with WriteFile and
 * the database with Commit, then call Start. They take the engine's decision from Decide and run
 * it through EXPECT_FATE. Afterwards they check the local tree, the record, the server, the
 * captured logs and the shell's reports. Where a decision is built by hand with Made,
 * provider_->mode is set first so that the recheck before each attempt holds, fails or follows the
 * engine.
 */
#include "app/internal/controller/user/decision/fixture_test.h"

namespace decision::testing {
namespace {

using Mode = switchableProvider::Mode;

// Reads a placeholder's standard info for assertions. A failed open or query is a non-fatal
// failure that returns default info, so the caller's comparisons fail instead of dereferencing an
// empty result.
cfapi::CfPlaceholderStandardInfo Info(const fs::path& p) {
  auto h = cfapi::OpenFileForCfGetPlaceholderInfo(p.string());
  EXPECT_TRUE(h) << p;
  if (!h) return {};
  auto info = cfapi::CfGetPlaceholderInfo(h->Get());
  EXPECT_TRUE(info) << p << ": " << info.error().Message();
  return info.value_or(cfapi::CfPlaceholderStandardInfo{});
}

// Builds a decision by hand, as the engine would emit it, with an empty Why. It is used where the
// engine would not produce that decision from the seeded state.
Decision Made(std::string p, DecisionFlag flag, bool dir = false, std::string etag = "") {
  return Decision{.RelativePath = std::move(p),
                  .Flag = flag,
                  .RemoteValidEtag = std::move(etag),
                  .RemoteIsDir = dir,
                  .Why = {}};
}

class HandlersTest : public DecisionTest {};

// Compares fates by name, so a mismatch prints readable names rather than enum numbers. Run
// carries the decision out once and returns what became of it.
#define EXPECT_FATE(d, want) EXPECT_EQ(FateName(Run(d)), std::string(FateName(want)))

// A remote-only file becomes a placeholder that is in sync and committed. Its record carries the
// server's etag and modification time.
TEST_F(HandlersTest, DownloadRemoteMakesAPlaceholderAndCommitsIt) {
  DECISION_NEEDS_CLOUD_FILES();
  const std::string etag = RemoteFile("/home/a.txt", "hello");
  Start();
  // Capture starts after Start, so the log counts below see only the handler's own messages.
  scopedCapture logs;
  auto d = Decide("/home", "/home/a.txt");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Flag, DecisionFlag::DecisionDownloadRemote);
  EXPECT_FATE(*d, Fate::kCleared);

  const fs::path p = Local("/home/a.txt");
  ASSERT_TRUE(fs::is_regular_file(p));
  // 5 is the length of "hello"; the placeholder reports the server's size.
  EXPECT_EQ(fs::file_size(p), 5u);
  EXPECT_EQ(Info(p).InSyncState, cfapi::CfInSyncStateInSync);
  auto rec = Record("/home/a.txt");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Etag, etag);
  EXPECT_EQ(rec->Size, 5u);
  EXPECT_FALSE(rec->Dir);
  EXPECT_EQ(rec->Commited, CommitedFlag::CommitedYes);
  auto remote = rfs_->GetChild(pathx_->NewRemotePath("/home/a.txt"));
  ASSERT_TRUE(remote);
  // Both sides are compared in Unix milliseconds, which is the unit in which the server's time is
  // counted.
  EXPECT_EQ(rec->ModifiedAt.UnixMillis(), remote->ModifiedAt.time_since_epoch().count());
  // The placeholder's time is the server's, so the walk sees it as committed.
  auto st = dirx::Stat(p.string());
  ASSERT_TRUE(st);
  EXPECT_TRUE(rec->IsSameModifiedAt(model::Timestamp::FromTimePoint(st->ModTime)));
  EXPECT_EQ(logs->containing("Item created locally").size(), 1u);
  EXPECT_EQ(logs->containing("Decision marked as succeed").size(), 1u);
  // Nothing is left to do for the engine.
  EXPECT_FALSE(Decide("/home", "/home/a.txt"));
}

// A remote-only folder is made locally, recorded as committed, and reported to the shell by its
// remote path.
TEST_F(HandlersTest, CreateDirLocalMakesTheFolderAndRecordsIt) {
  DECISION_NEEDS_CLOUD_FILES();
  RemoteDir("/home/docs");
  Start();
  scopedCapture logs;
  auto d = Decide("/home", "/home/docs");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Flag, DecisionFlag::DecisionCreateDirLocal);
  EXPECT_FATE(*d, Fate::kCleared);
  EXPECT_TRUE(fs::is_directory(Local("/home/docs")));
  auto rec = Record("/home/docs");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->Dir);
  EXPECT_EQ(rec->Name, "docs");
  EXPECT_EQ(rec->Commited, CommitedFlag::CommitedYes);
  EXPECT_EQ(logs->containing("Directory created locally").size(), 1u);
  const auto handled = shell_->Handled();
  EXPECT_NE(std::find(handled.begin(), handled.end(), "/home/docs"), handled.end());
}

// The folder already has an uncommitted record, so the handler only commits it and logs no
// creation.
TEST_F(HandlersTest, CreateDirLocalOfAKnownFolderOnlyUpdatesIt) {
  RemoteDir("/home/docs");
  fs::create_directories(Local("/home/docs"));
  Commit("/home/docs", "", CommitedFlag::CommitedNo);
  Start();
  scopedCapture logs;
  auto d = Decide("/home", "/home/docs");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Flag, DecisionFlag::DecisionCreateDirLocal);
  // The ID is read before the run so that the check below proves the record was updated in place
  // rather than replaced.
  const auto id = Record("/home/docs")->ID;
  EXPECT_FATE(*d, Fate::kCleared);
  auto rec = Record("/home/docs");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Commited, CommitedFlag::CommitedYes);
  EXPECT_EQ(rec->ID, id);
  EXPECT_TRUE(logs->containing("Directory created locally").empty());
}

// A local-only folder is created on the server. The local folder becomes an in-sync placeholder,
// and the last shell report clears its status.
TEST_F(HandlersTest, CreateDirRemoteCreatesTheFolderOnTheServer) {
  DECISION_NEEDS_CLOUD_FILES();
  fs::create_directories(Local("/home/new"));
  Commit("/home/new", "", CommitedFlag::CommitedNo);
  Start();
  scopedCapture logs;
  auto d = Decide("/home", "/home/new");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Flag, DecisionFlag::DecisionCreateDirRemote);
  EXPECT_FATE(*d, Fate::kCleared);
  EXPECT_TRUE(RemoteExists("/home/new"));
  auto rec = Record("/home/new");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Commited, CommitedFlag::CommitedYes);
  // A folder's record keeps an empty etag even after the server has created it.
  EXPECT_EQ(rec->Etag, "");
  const auto info = Info(Local("/home/new"));
  EXPECT_EQ(info.InSyncState, cfapi::CfInSyncStateInSync);
  // A non-empty identity shows that the folder now carries placeholder data.
  EXPECT_FALSE(info.FileIdentity.empty());
  EXPECT_EQ(logs->containing("Directory created remotely").size(), 1u);
  const auto reports = shell_->Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().status, shell::StatusNone);
}

// A committed file that the server no longer has is removed locally, together with its record.
TEST_F(HandlersTest, DeleteLocalRemovesTheCommittedFile) {
  WriteFile(Local("/home/old.txt"), "old");
  Commit("/home/old.txt", "e-old");
  Start();
  scopedCapture logs;
  auto d = Decide("/home", "/home/old.txt");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Flag, DecisionFlag::DecisionDeleteLocal);
  EXPECT_FATE(*d, Fate::kCleared);
  EXPECT_FALSE(fs::exists(Local("/home/old.txt")));
  EXPECT_FALSE(Record("/home/old.txt"));
  EXPECT_EQ(logs->containing("Item deleted locally").size(), 1u);
}

// Deleting a committed folder removes its whole subtree on disk and every record below it, down to
// sub/b.txt.
TEST_F(HandlersTest, DeleteLocalRemovesACommittedFolderWithItsContent) {
  WriteFile(Local("/home/old/a.txt"), "a");
  WriteFile(Local("/home/old/sub/b.txt"), "b");
  Commit("/home/old", "");
  Commit("/home/old/a.txt", "e-a");
  Commit("/home/old/sub", "");
  Commit("/home/old/sub/b.txt", "e-b");
  Start();
  auto d = Decide("/home", "/home/old");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Flag, DecisionFlag::DecisionDeleteLocal);
  EXPECT_FATE(*d, Fate::kCleared);
  EXPECT_FALSE(fs::exists(Local("/home/old")));
  EXPECT_FALSE(Record("/home/old"));
  EXPECT_FALSE(Record("/home/old/sub/b.txt"));
}

// The record is marked as awaiting remote deletion and the local file is then removed. The handler
// deletes the server copy and the record, and cancels transfers for the local path.
TEST_F(HandlersTest, DeleteRemoteDeletesOnTheServerAndStopsDownloads) {
  const std::string etag = RemoteFile("/home/gone.txt", "gone");
  WriteFile(Local("/home/gone.txt"), "gone");
  Commit("/home/gone.txt", etag, CommitedFlag::CommitedAwaitingRemoteDeletion);
  fs::remove(Local("/home/gone.txt"));
  Start();
  scopedCapture logs;
  auto d = Decide("/home", "/home/gone.txt");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Flag, DecisionFlag::DecisionDeleteRemote);
  EXPECT_FATE(*d, Fate::kCleared);
  EXPECT_FALSE(RemoteExists("/home/gone.txt"));
  EXPECT_FALSE(Record("/home/gone.txt"));
  EXPECT_EQ(logs->containing("Item deleted remotely").size(), 1u);
  // cancelled_ is read under mu_, the lock that guards it in the fixture.
  std::lock_guard lock(mu_);
  EXPECT_EQ(cancelled_, std::vector<std::string>{Local("/home/gone.txt").string()});
}

// Both sides changed with no committed version, so the local bytes move aside to a "(Local
// Conflict)" name. The record goes, a check of the parent folder is queued, and the shell shows a
// warning.
TEST_F(HandlersTest, ConflictKeepsTheLocalCopyBesideAndAsksForACheck) {
  RemoteFile("/home/c.txt", "theirs");
  WriteFile(Local("/home/c.txt"), "mine");
  Commit("/home/c.txt", "", CommitedFlag::CommitedNo);
  Start();
  scopedCapture logs;
  auto d = Decide("/home", "/home/c.txt");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Flag, DecisionFlag::DecisionConflict);
  EXPECT_FATE(*d, Fate::kCleared);
  EXPECT_FALSE(fs::exists(Local("/home/c.txt")));
  EXPECT_EQ(ReadFile(Local("/home/c (Local Conflict).txt")), "mine");
  EXPECT_FALSE(Record("/home/c.txt"));
  EXPECT_EQ(logs->containing("Conflict at").size(), 1u);
  // The queued check names the parent folder "/home", not the file itself.
  auto check = checkChanges_->Out().Recv();
  ASSERT_TRUE(check);
  EXPECT_EQ((*check)->Value(), "/home");
  const auto reports = shell_->Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().status, shell::StatusWarning);
  // The engine now brings the server's version down under the file's own name.
  auto next = Decide("/home", "/home/c.txt");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Flag, DecisionFlag::DecisionDownloadRemote);
}

// A conflict between a local file and the server's file at the same path: when the local file
// holds exactly the server's bytes (an upload that ended on the server but was never recorded,
// because the client was killed), it is taken over; any other difference keeps a copy.
struct SameContentCase {
  // Used as the test's name through the instantiation's name generator and PrintTo.
  std::string name{};
  // Written to disk only when the case is not downloaded.
  std::string local{};
  std::string remote{};
  std::string recordedEtag{};  // the uncommitted record's etag
  bool placeholder = false;    // converted, as an upload does before it sends the file
  // Made as a download makes it, from the server's listing, and never read.
  bool downloaded = false;
  bool changedSince = false;  // its in-sync state cleared, as a program's write does
  // The expected outcome: true when the local file is adopted as the server's version, false when
  // a conflict copy is kept.
  bool takenOver = false;
};

// Prints only the name, so gtest never dumps the 300 KiB contents of a case when a test fails.
void PrintTo(const SameContentCase& c, std::ostream* os) {
  *os << c.name;
}

class SameContentTest : public HandlersTest,
                        public ::testing::WithParamInterface<SameContentCase> {};

TEST_P(SameContentTest, ConflictTakesOverOnlyTheServersOwnBytes) {
  const SameContentCase& c = GetParam();
  // Taking over the server's bytes marks the file an in-sync placeholder.
  if (c.placeholder || c.downloaded || c.takenOver) DECISION_NEEDS_CLOUD_FILES();
  const std::string etag = RemoteFile("/home/s.txt", c.remote);
  // A downloaded case writes no local file; its placeholder is made below from the server's
  // listing instead.
  if (!c.downloaded) {
    WriteFile(Local("/home/s.txt"), c.local);
    Commit("/home/s.txt", c.recordedEtag, CommitedFlag::CommitedNo);
  }
  Start();
  const path::RemotePath r = pathx_->NewRemotePath("/home/s.txt");
  if (c.placeholder) {
    // errorx::Error is false on success, which is why each setup step is asserted false.
    ASSERT_FALSE(stage_->convertToPlaceholder(r, false));
  }
  if (c.downloaded) {
    auto child = rfs_->GetChild(r);
    ASSERT_TRUE(child) << child.error().Message();
    ASSERT_FALSE(stage_->createPlaceholder(r.Dir(), *child));
    // The walk of the next start records what it finds without a record as new.
    Commit("/home/s.txt", "", CommitedFlag::CommitedNo);
  }
  // Clearing the in-sync state through a write-access handle stands for a program having changed
  // the placeholder since.
  if (c.changedSince) {
    auto h = cfapi::CfOpenFileWithOplock(Local("/home/s.txt").string(),
                                         cfapi::CfOpenFileFlagWriteAccess);
    ASSERT_TRUE(h) << h.error().Message();
    ASSERT_FALSE(cfapi::CfSetInSyncState(h->Get(), cfapi::CfInSyncStateNotInSync, 0));
  }
  scopedCapture logs;
  auto d = Decide("/home", "/home/s.txt");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Flag, DecisionFlag::DecisionConflict);
  EXPECT_FATE(*d, Fate::kCleared);

  const fs::path copy = Local("/home/s (Local Conflict).txt");
  // Kept cases end here. The downloaded case's copy is a placeholder whose bytes are not compared.
  if (!c.takenOver) {
    if (!c.downloaded) {
      EXPECT_EQ(ReadFile(copy), c.local);
    }
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(Local("/home/s.txt")));
    EXPECT_FALSE(Record("/home/s.txt"));
    EXPECT_EQ(logs->containing("Conflict at").size(), 1u);
    return;
  }
  EXPECT_FALSE(fs::exists(copy));
  if (!c.downloaded) {
    EXPECT_EQ(ReadFile(Local("/home/s.txt")), c.local);
  }
  auto rec = Record("/home/s.txt");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Commited, CommitedFlag::CommitedYes);
  EXPECT_EQ(rec->Etag, etag);
  const auto info = Info(Local("/home/s.txt"));
  EXPECT_EQ(info.InSyncState, cfapi::CfInSyncStateInSync);
  // A placeholder made from the listing holds no data on disk (0 bytes). An adopted local file
  // keeps all its bytes, for example 307200 for the 300 KiB case.
  EXPECT_EQ(info.OnDiskDataSize, c.downloaded ? 0 : static_cast<std::int64_t>(c.local.size()));
  // The logical size always equals the server's, whether the data is on disk or not.
  EXPECT_EQ(fs::file_size(Local("/home/s.txt")), c.remote.size());
  EXPECT_EQ(logs->containing("Conflict at").size(), 0u);
  EXPECT_EQ(logs->containing("Same content on both sides, no conflict").size(), 1u);
  // The engine sees both sides in step: nothing more to do, nothing sent again.
  const int requests = RequestsFor("/home/s.txt");
  EXPECT_FALSE(Decide("/home", "/home/s.txt"));
  // An unchanged request count shows that the adoption sent nothing again, neither an upload nor a
  // download.
  EXPECT_EQ(RequestsFor("/home/s.txt"), requests);
}

// Of the nine cases, five are adopted: equal bytes as a plain file, as a converted placeholder, as
// an edit over a stale etag, empty on both sides, and an untouched download placeholder. Differing
// bytes, a remote prefix plus extra bytes, a download placeholder written to since, and a
// placeholder with other bytes all keep a copy.
INSTANTIATE_TEST_SUITE_P(
    Conflicts, SameContentTest,
    ::testing::Values(
        SameContentCase{.name = "NewFileAlreadyUploaded",
                        .local = "the same bytes\n",
                        .remote = "the same bytes\n",
                        .takenOver = true},
        SameContentCase{.name = "PlaceholderOfAnUploadThatWasNotRecorded",
                        .local = std::string(300 * 1024, 'x'),
                        .remote = std::string(300 * 1024, 'x'),
                        .placeholder = true,
                        .takenOver = true},
        SameContentCase{.name = "EditAlreadyUploaded",
                        .local = "edited\n",
                        .remote = "edited\n",
                        .recordedEtag = "0123456789abcdef0123456789abcdef",
                        .takenOver = true},
        SameContentCase{.name = "EmptyOnBothSides", .local = "", .remote = "", .takenOver = true},
        SameContentCase{.name = "SameSizeOtherBytes", .local = "mine!\n", .remote = "yours\n"},
        SameContentCase{.name = "ServersBytesAndMore",
                        .local = "the same bytes\nand more",
                        .remote = "the same bytes\n"},
        SameContentCase{.name = "PlaceholderOfADownloadThatWasNotRecorded",
                        .remote = "server bytes\n",
                        .downloaded = true,
                        .takenOver = true},
        SameContentCase{.name = "PlaceholderOfADownloadChangedSince",
                        .remote = "server bytes\n",
                        .downloaded = true,
                        .changedSince = true},
        SameContentCase{.name = "PlaceholderWithOtherBytes",
                        .local = "mine",
                        .remote = "theirs",
                        .placeholder = true}),
    [](const ::testing::TestParamInfo<SameContentCase>& row) { return row.param.name; });

// With a first conflict copy already present, the second copy takes the number 2 and the first
// keeps its content.
TEST_F(HandlersTest, SecondConflictKeepsTheFirstCopy) {
  RemoteFile("/home/r.docx", "theirs");
  WriteFile(Local("/home/r (Local Conflict).docx"), "first conflict");
  WriteFile(Local("/home/r.docx"), "second");
  Commit("/home/r.docx", "", CommitedFlag::CommitedNo);
  Start();
  auto d = Decide("/home", "/home/r.docx");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Flag, DecisionFlag::DecisionConflict);
  EXPECT_FATE(*d, Fate::kCleared);
  EXPECT_EQ(ReadFile(Local("/home/r (Local Conflict).docx")), "first conflict");
  EXPECT_EQ(ReadFile(Local("/home/r (Local Conflict) (2).docx")), "second");
  // The numbered copy is no more synchronised than the first.
  EXPECT_TRUE(pathx_->SkipPath(pathx_->NewRemotePath("/home/r (Local Conflict) (2).docx")));
}

// The server turned a committed folder into a file. The local folder and every record below it are
// replaced by the file, whose 10 bytes are the length of "now a file".
TEST_F(HandlersTest, DeleteLocalAndDownloadRemoteReplacesTheFolderByTheFile) {
  DECISION_NEEDS_CLOUD_FILES();
  const std::string etag = RemoteFile("/home/x", "now a file");
  WriteFile(Local("/home/x/inner.txt"), "inner");
  Commit("/home/x", "");
  Commit("/home/x/inner.txt", "e-inner");
  Start();
  auto d = Decide("/home", "/home/x");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Flag, DecisionFlag::DecisionDeleteLocalAndDownloadRemote);
  EXPECT_FATE(*d, Fate::kCleared);
  ASSERT_TRUE(fs::is_regular_file(Local("/home/x")));
  EXPECT_EQ(fs::file_size(Local("/home/x")), 10u);
  auto rec = Record("/home/x");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->Dir);
  EXPECT_EQ(rec->Etag, etag);
  EXPECT_FALSE(Record("/home/x/inner.txt"));
}

// A committed file becomes a local folder when the server now has a folder at that path.
TEST_F(HandlersTest, DeleteLocalAndCreateDirLocalReplacesTheFileByAFolder) {
  DECISION_NEEDS_CLOUD_FILES();
  RemoteDir("/home/y");
  WriteFile(Local("/home/y"), "was a file");
  Commit("/home/y", "e-y");
  Start();
  // The handcrafted decision would fail the engine's recheck otherwise, so the recheck is forced
  // to hold.
  provider_->mode = Mode::kAlwaysHolds;  // the engine never makes this decision itself
  EXPECT_FATE(Made("/home/y", DecisionFlag::DecisionDeleteLocalAndCreateDirLocal, true),
              Fate::kCleared);
  EXPECT_TRUE(fs::is_directory(Local("/home/y")));
  auto rec = Record("/home/y");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->Dir);
  EXPECT_EQ(rec->Commited, CommitedFlag::CommitedYes);
}

TEST_F(HandlersTest, ServerChangesAreRefusedWhereTheUserMayNotWrite) {
  // Two shares are registered, one read-only and one writable, so that permission checks can be
  // made against each.
  ASSERT_FALSE(server_->AddShare(
      {.id = "ro", .name = "Read only", .folder = true, .readOnly = true, .content = ""}));
  ASSERT_FALSE(server_->AddShare(
      {.id = "rw", .name = "Writable", .folder = true, .readOnly = false, .content = ""}));
  Start();
  provider_->mode = Mode::kAlwaysHolds;
  // Each case should be refused before any request reaches the server.
  struct tc {
    const char* name;
    Decision d;
    Fate want;
  };
  const tc cases[] = {
      {"DeleteDirectlyInShares", Made("/shares/a", DecisionFlag::DecisionDeleteRemote),
       Fate::kDropped},
      {"DeleteDirectlyInRoot", Made("/newtop", DecisionFlag::DecisionDeleteRemote, true),
       Fate::kDropped},
      {"DeleteDirectlyInTrash", Made("/trash/t", DecisionFlag::DecisionDeleteRemote),
       Fate::kDropped},
      {"CreateInReadOnlyShare", Made("/shares/ro/x", DecisionFlag::DecisionCreateDirRemote, true),
       Fate::kDropped},
      {"DeleteInReadOnlyShare", Made("/shares/ro/y", DecisionFlag::DecisionDeleteRemote),
       Fate::kDropped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FATE(c.d, c.want);
    // A zero request count proves the refusal happened locally, before any server call.
    EXPECT_EQ(RequestsFor(c.d.RelativePath), 0);
  }
  // A writable share lets the same creation through; the folder it makes on the server becomes
  // a placeholder here.
  DECISION_NEEDS_CLOUD_FILES();
  // The share folder must be a placeholder: converting the new folder reads its parent's pin state
  // through placeholder info, and that read fails on a plain folder.
  PlaceholderDir("/shares/rw");
  Commit("/shares/rw", "");
  fs::create_directories(Local("/shares/rw/x"));
  Commit("/shares/rw/x", "", CommitedFlag::CommitedNo);
  EXPECT_FATE(Made("/shares/rw/x", DecisionFlag::DecisionCreateDirRemote, true), Fate::kCleared);
  EXPECT_TRUE(RemoteExists("/shares/rw/x"));
}

// A share the server does not know leaves its permission unknown, so the decision is retried
// rather than dropped.
TEST_F(HandlersTest, ShareRecordUnavailableRetriesThePermissionCheck) {
  Start();
  provider_->mode = Mode::kAlwaysHolds;
  EXPECT_FATE(Made("/shares/unknown/x", DecisionFlag::DecisionCreateDirRemote, true),
              Fate::kRetried);
}

// A folder created under the trash is cleared, yet the server receives no request for the trash
// entry.
TEST_F(HandlersTest, FolderCreationInTrashIsClearedWithoutAServerCall) {
  fs::create_directories(Local("/trash/t/sub"));
  Start();
  provider_->mode = Mode::kAlwaysHolds;
  EXPECT_FATE(Made("/trash/t/sub", DecisionFlag::DecisionCreateDirRemote, true), Fate::kCleared);
  EXPECT_EQ(RequestsFor("/trash/t"), 0);
}

// Download, delete-local and delete-remote decisions on desktop.ini are cleared without being
// handled. Both copies and the record stay as they were.
TEST_F(HandlersTest, DesktopIniDecisionsAreClearedWithoutEffect) {
  RemoteFile("/home/desktop.ini", "remote ini");
  WriteFile(Local("/home/docs/desktop.ini"), "local ini");
  Commit("/home/docs", "");
  Commit("/home/docs/desktop.ini", "e-ini");
  Start();
  provider_->mode = Mode::kAlwaysHolds;
  struct tc {
    const char* name;
    Decision d;
  };
  const tc cases[] = {
      {"Download", Made("/home/desktop.ini", DecisionFlag::DecisionDownloadRemote, false, "x")},
      {"DeleteLocal", Made("/home/docs/desktop.ini", DecisionFlag::DecisionDeleteLocal)},
      {"DeleteRemote", Made("/home/desktop.ini", DecisionFlag::DecisionDeleteRemote)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scopedCapture logs;
    // The server's journal is cleared for each case, so RequestsFor counts only that case's calls.
    ASSERT_FALSE(server_->ClearJournal());
    EXPECT_FATE(c.d, Fate::kCleared);
    EXPECT_TRUE(logs->containing("Handling decision").empty());
    EXPECT_EQ(RequestsFor(c.d.RelativePath), 0);
  }
  // The download was skipped: no local copy appeared while the server still holds the file.
  EXPECT_FALSE(fs::exists(Local("/home/desktop.ini")));
  EXPECT_EQ(ReadFile(Local("/home/docs/desktop.ini")), "local ini");
  EXPECT_TRUE(Record("/home/docs/desktop.ini"));
  EXPECT_TRUE(RemoteExists("/home/desktop.ini"));

  // A conflict on it is carried out like any other.
  EXPECT_FATE(Made("/home/docs/desktop.ini", DecisionFlag::DecisionConflict), Fate::kCleared);
  EXPECT_EQ(ReadFile(Local("/home/docs/desktop (Local Conflict).ini")), "local ini");
}

// The decision is taken, and then the state it answered changes. The recheck finds nothing to do,
// so it is dropped and the file is left as it is.
TEST_F(HandlersTest, DecisionThatNoLongerHoldsIsDroppedWithItsSubtree) {
  const std::string etag = RemoteFile("/home/a.txt", "hello");
  Start();
  auto d = Decide("/home", "/home/a.txt");
  ASSERT_TRUE(d);
  // Meanwhile the file arrived by another way and is committed with the server's etag.
  WriteFile(Local("/home/a.txt"), "hello");
  Commit("/home/a.txt", etag);
  scopedCapture logs;
  EXPECT_FATE(*d, Fate::kDropped);
  EXPECT_EQ(logs->containing("Decision is not valid anymore").size(), 1u);
  EXPECT_EQ(logs->containing("Decision marked as failed").size(), 1u);
  EXPECT_EQ(ReadFile(Local("/home/a.txt")), "hello");
}

// A check that read the database just before a folder's download committed it emits the
// folder's decision again; once the first one is cleared, the stale copy is handed out with the
// folder's files below it, no longer holds, and is dropped with them. Both sides then stay as
// they are, so only a fresh check of the folder that holds it finds the files again.
TEST_F(HandlersTest, DroppedDecisionHasItsFolderCheckedAgain) {
  DECISION_NEEDS_CLOUD_FILES();
  RemoteDir("/home/f");
  const std::string etagA = RemoteFile("/home/f/a.txt", "a");
  RemoteFile("/home/f/b.txt", "b");
  WriteFile(Local("/home/gone.txt"), "was here");
  Commit("/home/gone.txt", "", CommitedFlag::CommitedNo);
  Start();
  // Taken before the folder is committed, this decision becomes the stale copy once the same
  // decision is cleared below.
  auto stale = Decide("/home", "/home/f");
  ASSERT_TRUE(stale);
  ASSERT_EQ(stale->Flag, DecisionFlag::DecisionCreateDirLocal);
  auto upload = Decide("/home", "/home/gone.txt");
  ASSERT_TRUE(upload);
  ASSERT_EQ(upload->Flag, DecisionFlag::DecisionUploadLocal);
  EXPECT_FATE(*stale, Fate::kCleared);
  ASSERT_TRUE(Record("/home/f"));
  // The upload's file went away before its attempt, and so did its record.
  fs::remove(Local("/home/gone.txt"));
  ASSERT_TRUE(db_->DeleteFileSystemItem("/home/gone.txt"));

  struct tc {
    const char* name;
    Decision d;
    // The folder whose check must be queued after the drop: the parent of the decision's path.
    std::string folder;  // queued for a check after the drop
  };
  const tc cases[] = {
      {"stale folder download", *stale, "/home"},
      {"upload of a vanished file", *upload, "/home"},
      {"download of a version the server no longer has",
       Made("/home/f/a.txt", DecisionFlag::DecisionDownloadRemote, false, "older"), "/home/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    while (checkChanges_->Len() > 0) checkChanges_->Out().Recv();
    EXPECT_FATE(c.d, Fate::kDropped);
    clockx::Timer limit = clockx::Real().NewTimer(std::chrono::seconds(10));
    queuex::ItemPtr<std::string, std::string> check;
    // Index 0 means the check channel answered before the ten-second real-time limit.
    ASSERT_EQ(chanx::Select({chanx::Recv(checkChanges_->Out(), &check), chanx::Recv(limit.C())}), 0)
        << "no folder was queued for a check";
    EXPECT_EQ(check->Value(), c.folder);
  }
  // The check of the folder finds the dropped files' work again.
  auto again = Decide("/home", "/home/f/a.txt");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Flag, DecisionFlag::DecisionDownloadRemote);
  EXPECT_EQ(again->RemoteValidEtag, etagA);
}

// When the recheck itself fails, the decision is retried and the failure is logged once.
TEST_F(HandlersTest, FailedRecheckIsRetried) {
  Start();
  provider_->mode = Mode::kFails;
  scopedCapture logs;
  EXPECT_FATE(Made("/home/a.txt", DecisionFlag::DecisionDownloadRemote, false, "e"),
              Fate::kRetried);
  EXPECT_EQ(logs->containing("Can't check decision").size(), 1u);
}

TEST_F(HandlersTest, AttemptWhileStoppingLogsNoFailureAndChangesNothing) {
  WriteFile(Local("/home/old.txt"), "old");
  Commit("/home/old.txt", "e-old");
  Start();
  auto d = Decide("/home", "/home/old.txt");
  ASSERT_TRUE(d);
  // Hand and Take give the decision out exactly as the queue would, so the handler can be called
  // directly with a cancelled context.
  Hand(*d);
  auto item = Take(*localQueue_);
  ASSERT_TRUE(item);
  scopedCapture logs;
  // Cancelling before the call means the handler starts with a context that is already done.
  auto [stopping, stop] = mctx().WithCancel();
  stop();
  stage_->HandleDecisionNotUpload(stopping, item);
  EXPECT_TRUE(logs->containing("Can't check decision").empty());
  EXPECT_TRUE(logs->containing("Error handling decision").empty());
  EXPECT_EQ(ReadFile(Local("/home/old.txt")), "old");
  EXPECT_TRUE(Record("/home/old.txt"));
  // The decision stays handed out: the next start of the session finds the work again.
  EXPECT_EQ(tree_->Length(), 2);
}

// A failed attempt is queued again after one second of the fake clock. The next attempt rechecks
// the decision first.
TEST_F(HandlersTest, FailedAttemptComesBackAfterADelayAndIsCheckedAgain) {
  Start();
  provider_->mode = Mode::kAlwaysHolds;
  scopedCapture logs;
  // The server has no such file: the attempt fails.
  const Decision d = Made("/home/missing.txt", DecisionFlag::DecisionDownloadRemote, false, "e");
  EXPECT_FATE(d, Fate::kRetried);
  EXPECT_EQ(logs->containing("Error handling decision").size(), 1u);
  const int checks = provider_->checks.load();
  const auto before = mc_.Clock().Now();
  auto again = Take(*localQueue_);
  // The retry delay is exactly one second, as measured on the fixture's mock clock.
  EXPECT_EQ(mc_.Clock().Now() - before, std::chrono::seconds(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Value(), d);
  stage_->HandleDecisionNotUpload(mctx(), again);
  // One more recheck shows that the retried decision is validated again before it runs.
  EXPECT_EQ(provider_->checks.load(), checks + 1);
  EXPECT_EQ(FateName(FateNow(d)), std::string(FateName(Fate::kRetried)));
}

// The server holds a folder where the decision expects a file. The attempt fails and is retried,
// and the local folder's content and the missing record are left alone.
TEST_F(HandlersTest, DownloadWhereTheServerNowHasAFolderIsRetried) {
  RemoteDir("/home/d");
  fs::create_directories(Local("/home/d"));
  WriteFile(Local("/home/d/keep.txt"), "keep");
  Start();
  provider_->mode = Mode::kAlwaysHolds;
  EXPECT_FATE(Made("/home/d", DecisionFlag::DecisionDownloadRemote, false, "e"), Fate::kRetried);
  EXPECT_EQ(ReadFile(Local("/home/d/keep.txt")), "keep");
  EXPECT_FALSE(Record("/home/d"));
}

// Where the server's item is a folder that already exists locally, the call returns an empty
// optional and touches nothing. An item unknown to the server fails with an error naming its path
// and creates nothing.
TEST_F(HandlersTest, ExistingLocalFolderForARemoteFolderIsLeftAlone) {
  RemoteDir("/home/d");
  WriteFile(Local("/home/d/keep.txt"), "keep");
  Start();
  auto res = stage_->handleCreateOrUpdateLocalPlaceholder(rctx(), pathx_->NewRemotePath("/home/d"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_FALSE(res->has_value());
  EXPECT_EQ(ReadFile(Local("/home/d/keep.txt")), "keep");

  auto missing =
      stage_->handleCreateOrUpdateLocalPlaceholder(rctx(), pathx_->NewRemotePath("/home/none"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("/home/none"), std::string::npos);
  EXPECT_FALSE(fs::exists(Local("/home/none")));
}

// The marker goes before the last dot of the base name only; dots in folders are ignored. A
// counter above 1 adds " (n)" after the marker, for example 2 gives "report (Local Conflict)
// (2).docx".
TEST(ConflictNameTest, MarkerGoesBeforeTheExtension) {
  struct tc {
    const char* name;
    const char* local;
    const char* base;
    int counter;
    const char* want;
  };
  const tc cases[] = {
      {"WindowsFile", R"(C:\Drive\home\report.docx)", "report.docx", 1,
       R"(C:\Drive\home\report (Local Conflict).docx)"},
      {"NoExtension", R"(C:\Drive\home\notes)", "notes", 1,
       R"(C:\Drive\home\notes (Local Conflict))"},
      {"LastDotOnly", "/d/home/a.tar.gz", "a.tar.gz", 1, "/d/home/a.tar (Local Conflict).gz"},
      {"DotInFolderOnly", "/d/home/v1.2/notes", "notes", 1, "/d/home/v1.2/notes (Local Conflict)"},
      {"SecondCopy", "/d/home/report.docx", "report.docx", 2,
       "/d/home/report (Local Conflict) (2).docx"},
      {"TenthCopyNoExtension", "/d/home/notes", "notes", 10, "/d/home/notes (Local Conflict) (10)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conflictName(c.local, c.base, c.counter), c.want);
  }
}

}  // namespace
}  // namespace decision::testing
