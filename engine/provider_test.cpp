/*
 * Tests the decision engine against two in-memory sides. A table of cases gives, for each starting
 * state of both sides, the exact decisions CheckChanges emits and their order. Further tests cover
 * the Why each decision carries, the root check, contexts that end before or during a check, and
 * callback and source errors that stop the walk. Others cover dropped stray items, concurrent
 * checks on one provider, single and batched re-checks with the reads they make, and thousands of
 * nested folders checked within the check stack.
 */
#include "engine/provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/memfs/memfs.h"
#include "engine/stack_thread.h"
#include "x/logx/logx.h"

namespace treesync {
namespace {

using enum DecisionFlag;
constexpr CommitedFlag kYes = CommitedFlag::CommitedYes;
constexpr CommitedFlag kNo = CommitedFlag::CommitedNo;
// The third committed state. In the provider's rules any value other than yes or no takes the
// deleted-locally branch, which the table's UnknownCommitedValue case relies on.
constexpr CommitedFlag kDel = CommitedFlag::CommitedAwaitingRemoteDeletion;

// Item shorthands: local file / folder, remote file / folder.
LocalItem lf(std::string p, CommitedFlag c, std::string etag = "") {
  // LocalItem's fields are path, Dir, etag and Commited in that order; lf and ld differ only in
  // Dir.
  return LocalItem{std::move(p), false, std::move(etag), c};
}
LocalItem ld(std::string p, CommitedFlag c, std::string etag = "") {
  return LocalItem{std::move(p), true, std::move(etag), c};
}
// Remote items carry no committed state. The empty default etag is the case the rules treat as not
// ready to fetch.
RemoteItem rf(std::string p, std::string etag = "") {
  return RemoteItem{std::move(p), false, std::move(etag)};
}
RemoteItem rd(std::string p, std::string etag = "") {
  return RemoteItem{std::move(p), true, std::move(etag)};
}

// A decision in one line: flag, path, valid etag, and "dir" when RemoteIsDir. Comparing lists
// of these shows a wrong order or field at a glance.
std::string line(const Decision& d) {
  // substr(8) drops the leading "Decision" of the flag's name, so DecisionUploadLocal prints as
  // UploadLocal, the form the table uses.
  std::string s = std::string(ToString(d.Flag)).substr(8) + " " + d.RelativePath;
  // A file with an empty valid etag prints as only flag and path, as in "UploadLocal /home/new".
  if (!d.RemoteValidEtag.empty()) s += " @" + d.RemoteValidEtag;
  if (d.RemoteIsDir) s += " dir";
  return s;
}

// Two in-memory sides and a provider whose callback records every decision.
struct Harness {
  // Both flags default to true: a side that deletes non-empty folders gets a single deletion for a
  // folder that goes as a whole, which the table's default rows expect.
  explicit Harness(bool remoteDeletesNonEmpty = true, bool localDeletesNonEmpty = true) {
    // The callback captures this. Because Harness holds a mutex it can be neither copied nor
    // moved, so the captured pointer stays valid for the provider's lifetime.
    provider = NewProvider(
        local, remote,
        [this](const contextx::Sync&, Decision d) {
          // The lock serialises appends when several threads check through one provider, as
          // ChecksRunConcurrentlyOnOneProvider does.
          std::lock_guard lock(mu);
          got.push_back(std::move(d));
          // The size is taken after the push, so with failAt 2 the second decision fails and is
          // still recorded. The provider must then stop at once.
          if (failAt != 0 && got.size() == failAt) return failure;
          return errorx::Error{};
        },
        remoteDeletesNonEmpty, localDeletesNonEmpty);
  }
  // Items are added in list order. The memfs trees list children in insertion order, which fixes
  // the order of decisions within each pass.
  void add(std::vector<LocalItem> ls, std::vector<RemoteItem> rs) {
    for (auto& l : ls) local->Add(std::move(l));
    for (auto& r : rs) remote->Add(std::move(r));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& d : got) out.push_back(line(d));
    return out;
  }

  std::shared_ptr<memfs::LocalTree> local = std::make_shared<memfs::LocalTree>();
  std::shared_ptr<memfs::RemoteTree> remote = std::make_shared<memfs::RemoteTree>();
  std::unique_ptr<Provider> provider;
  std::mutex mu;
  std::vector<Decision> got;  // guarded by mu
  std::size_t failAt = 0;     // the callback fails on this decision (1-based); 0: never
  errorx::Error failure = errorx::New("intake is full");
  // Each harness has its own context. second is its stop function, which the cancellation tests
  // call to end it.
  std::pair<contextx::Sync, contextx::StopFunc> ctx = contextx::New();
};

// One table row: the items on each side, the decision lines wanted in emission order, the folder
// checked (/home unless given) and the two deletion flags passed to the provider.
struct Case {
  std::string name;
  std::vector<LocalItem> local;
  std::vector<RemoteItem> remote;
  std::vector<std::string> want;
  std::string folder = "/home";
  bool remoteDeletesNonEmpty = true;
  bool localDeletesNonEmpty = true;
};

// gtest prints a failing parameter through PrintTo. Only the name is printed, which keeps long
// item lists out of the failure message.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class RulesTest : public ::testing::TestWithParam<Case> {};

// Each row builds a fresh harness, so the items, decisions and reads of one row never reach
// another.
TEST_P(RulesTest, EmitsExpectedDecisionsInOrder) {
  const Case& c = GetParam();
  Harness h(c.remoteDeletesNonEmpty, c.localDeletesNonEmpty);
  h.add(c.local, c.remote);
  // An empty Error converts to false, so this asserts that the check finished without error.
  ASSERT_FALSE(h.provider->CheckChanges(h.ctx.first, c.folder));
  EXPECT_EQ(h.lines(), c.want);
}

// Rows show the fixed emission order of a folder check: the export pass (local-only items), the
// import pass (remote-only), the conflict pass (both sides), then held-back deletions. In
// WorkedExample1, b.txt uploads, c.txt downloads, and a.txt downloads because the server moved it
// from etag 1 to 2. The committed folder old is gone remotely; its probe finds only committed
// content, so everything goes. Because the local side deletes non-empty folders, x.txt's own
// deletion is skipped and a single DeleteLocal of old comes last.
const Case kCases[] = {
    {"WorkedExample1_UploadDownloadsThenWholeFolderDeletion",
     {lf("/home/docs/a.txt", kYes, "1"), lf("/home/docs/b.txt", kNo), ld("/home/docs/old", kYes),
      lf("/home/docs/old/x.txt", kYes, "9")},
     {rf("/home/docs/a.txt", "2"), rf("/home/docs/c.txt", "3")},
     {"UploadLocal /home/docs/b.txt", "DownloadRemote /home/docs/c.txt @3",
      "DownloadRemote /home/docs/a.txt @2", "DeleteLocal /home/docs/old dir"},
     "/home/docs"},
    {"WorkedExample2_NewServerFileBringsDeletedFolderBack",
     {ld("/home/p", kDel), lf("/home/p/q.txt", kDel, "5")},
     {rd("/home/p", "d1"), rf("/home/p/q.txt", "5"), rf("/home/p/r.txt", "7")},
     {"CreateDirLocal /home/p @d1 dir", "DownloadRemote /home/p/r.txt @7",
      "DeleteRemote /home/p/q.txt @5"}},
    {"WorkedExample2_UnchangedServerFolderDeletedWhole",
     {ld("/home/p", kDel), lf("/home/p/q.txt", kDel, "5")},
     {rd("/home/p", "d1"), rf("/home/p/q.txt", "5")},
     {"DeleteRemote /home/p @d1 dir"}},
    {"DeletedFolderUnchanged_ChildDeletionsFirstWhenServerNeedsThem",
     {ld("/home/p", kDel), lf("/home/p/q.txt", kDel, "5")},
     {rd("/home/p", "d1"), rf("/home/p/q.txt", "5")},
     {"DeleteRemote /home/p/q.txt @5", "DeleteRemote /home/p @d1 dir"},
     "/home",
     /*remoteDeletesNonEmpty=*/false},
    {"EmptyOnBothSides_Nothing", {}, {}, {}},
    {"NewLocalFile_UploadedUnderItsEtag",
     {lf("/home/n.txt", kNo, "e0")},
     {},
     {"UploadLocal /home/n.txt @e0"}},
    {"CommittedFileGoneRemotely_DeletedAfterSiblingFolderContent",
     {lf("/home/a.txt", kYes, "1"), ld("/home/d", kNo), lf("/home/d/n.txt", kNo)},
     {rf("/home/z.txt", "4")},
     {"CreateDirRemote /home/d dir", "UploadLocal /home/d/n.txt", "DownloadRemote /home/z.txt @4",
      "DeleteLocal /home/a.txt @1"}},
    {"RemoteOnlyFiles_DownloadedOnlyWithEtag",
     {},
     {rf("/home/none.txt"), rf("/home/some.txt", "3")},
     {"DownloadRemote /home/some.txt @3"}},
    {"CommittedFilesOnBothSides_OnlyChangedEtagDownloads",
     {lf("/home/same", kYes, "1"), lf("/home/changed", kYes, "1"), lf("/home/noetag", kYes, "1")},
     {rf("/home/same", "1"), rf("/home/changed", "2"), rf("/home/noetag")},
     {"DownloadRemote /home/changed @2"}},
    {"UncommittedFilesOnBothSides_UploadWhenEtagsMatchElseConflict",
     {lf("/home/same", kNo, "1"), lf("/home/empty", kNo), lf("/home/changed", kNo, "1")},
     {rf("/home/same", "1"), rf("/home/empty"), rf("/home/changed", "2")},
     {"UploadLocal /home/same @1", "UploadLocal /home/empty", "Conflict /home/changed @2"}},
    {"CommittedFolderGoneRemotely_OneDeletionForTheFolder",
     {ld("/home/f", kYes), lf("/home/f/a", kYes, "1"), lf("/home/f/b", kYes, "2")},
     {},
     {"DeleteLocal /home/f dir"}},
    {"CommittedFolderGoneRemotely_ChildDeletionsFirstWhenLocalNeedsThem",
     {ld("/home/f", kYes), lf("/home/f/a", kYes, "1"), lf("/home/f/b", kYes, "2")},
     {},
     {"DeleteLocal /home/f/a @1", "DeleteLocal /home/f/b @2", "DeleteLocal /home/f dir"},
     "/home",
     true,
     /*localDeletesNonEmpty=*/false},
    {"CommittedFolderGoneRemotelyWithNewFile_RecreatedRemotely",
     {ld("/home/f", kYes), lf("/home/f/a", kYes, "1"), lf("/home/f/new", kNo),
      lf("/home/f/b", kYes, "2")},
     {},
     {"CreateDirRemote /home/f dir", "UploadLocal /home/f/new", "DeleteLocal /home/f/a @1",
      "DeleteLocal /home/f/b @2"}},
    {"EmptyCommittedFolderGoneRemotely_DeletedWhole",
     {ld("/home/f", kYes)},
     {},
     {"DeleteLocal /home/f dir"}},
    {"NestedCommittedFoldersGoneRemotely_OnlyTopDeletion",
     {ld("/home/f", kYes), ld("/home/f/g", kYes), lf("/home/f/g/a", kYes, "1")},
     {},
     {"DeleteLocal /home/f dir"}},
    {"CommittedFolderBecameRemoteFile_ReplacedWhenAllCommitted",
     {ld("/home/x", kYes), lf("/home/x/a", kYes, "1")},
     {rf("/home/x", "7")},
     {"DeleteLocalAndDownloadRemote /home/x @7"}},
    {"CommittedFolderBecameRemoteFileWithoutEtag_Nothing",
     {ld("/home/x", kYes), lf("/home/x/a", kYes, "1")},
     {rf("/home/x")},
     {}},
    {"CommittedFolderBecameRemoteFileWithLocalChange_ConflictOnly",
     {ld("/home/x", kYes), lf("/home/x/a", kYes, "1"), lf("/home/x/new", kNo)},
     {rf("/home/x", "7")},
     {"Conflict /home/x @7"}},
    {"CommittedFoldersOnBothSides_WalkedWithoutOwnDecision",
     {ld("/home/f", kYes), lf("/home/f/a", kYes, "1")},
     {rd("/home/f"), rf("/home/f/a", "2")},
     {"DownloadRemote /home/f/a @2"}},
    {"CommittedFileBecameRemoteFolder_Download",
     {lf("/home/x", kYes, "1")},
     {rd("/home/x", "2")},
     {"DownloadRemote /home/x @2 dir"}},
    {"NewFolderOnBothSides_TakenOverLocallyAndWalked",
     {ld("/home/f", kNo), lf("/home/f/mine", kNo)},
     {rd("/home/f", "d"), rf("/home/f/theirs", "3")},
     {"CreateDirLocal /home/f @d dir", "UploadLocal /home/f/mine",
      "DownloadRemote /home/f/theirs @3"}},
    {"NewLocalItemMeetsOtherKindRemotely_Conflict",
     {ld("/home/f", kNo), lf("/home/g", kNo)},
     {rf("/home/f", "1"), rd("/home/g", "2")},
     {"Conflict /home/f @1", "Conflict /home/g @2 dir"}},
    {"NewRemoteFolder_CreatedLocallyThenContent",
     {},
     {rd("/home/f", "d"), rd("/home/f/g"), rf("/home/f/g/a", "1"), rf("/home/z", "2")},
     {"CreateDirLocal /home/f @d dir", "CreateDirLocal /home/f/g dir",
      "DownloadRemote /home/f/g/a @1", "DownloadRemote /home/z @2"}},
    {"LocallyDeletedFolderNowRemoteFile_DownloadOnlyWithEtag",
     {ld("/home/x", kDel), ld("/home/y", kDel)},
     {rf("/home/x", "1"), rf("/home/y")},
     {"DownloadRemote /home/x @1"}},
    {"LocallyDeletedFileNowRemoteFolder_CreatedLocallyAndWalked",
     {lf("/home/x", kDel, "1")},
     {rd("/home/x", "2"), rf("/home/x/a", "3")},
     {"CreateDirLocal /home/x @2 dir", "DownloadRemote /home/x/a @3"}},
    {"LocallyDeletedFiles_DeleteUnlessServerChanged",
     {lf("/home/same", kDel, "5"), lf("/home/changed", kDel, "5"), lf("/home/noetag", kDel, "5")},
     {rf("/home/same", "5"), rf("/home/changed", "6"), rf("/home/noetag")},
     {"DownloadRemote /home/changed @6", "DeleteRemote /home/same @5"}},
    {"UnknownCommitedValue_TreatedAsAwaitingDeletion",
     {lf("/home/a", static_cast<CommitedFlag>(7), "5")},
     {rf("/home/a", "5")},
     {"DeleteRemote /home/a @5"}},
    {"LocallyDeletedItemsGoneRemotely_LocalDeletionWithoutWalk",
     {ld("/home/f", kDel, "1"), lf("/home/f/inner", kNo), lf("/home/g", kDel, "2")},
     {},
     {"DeleteLocal /home/f @1 dir", "DeleteLocal /home/g @2"}},
    {"EmissionOrder_ExportImportConflictThenHeldBack",
     {lf("/home/del", kDel, "1"), lf("/home/gone", kYes, "2"), lf("/home/new", kNo),
      lf("/home/both", kYes, "3")},
     {rf("/home/del", "1"), rf("/home/both", "4"), rf("/home/in", "5")},
     {"UploadLocal /home/new", "DownloadRemote /home/in @5", "DownloadRemote /home/both @4",
      "DeleteLocal /home/gone @2", "DeleteRemote /home/del @1"}},
    {"PathListedTwiceLocally_DecidedTwice",
     {lf("/home/a", kNo, "1"), lf("/home/a", kNo, "2")},
     {rf("/home/a", "1")},
     {"UploadLocal /home/a @1", "Conflict /home/a @1"}},
    {"RootCheck_TopLevelFolders",
     {ld("/home", kYes), lf("/home/a", kNo)},
     {rd("/home"), rd("/shares"), rd("/trash")},
     {"CreateDirLocal /shares dir", "CreateDirLocal /trash dir", "UploadLocal /home/a"},
     "/"},
};

// Each row becomes a separate test named after its name field, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, RulesTest, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return row.param.name; });

TEST(ProviderTest, DecisionsCarryTheStateThatLedToThem) {
  Harness h;
  // One item per pass: up exists only locally, down only remotely, and both exists on both sides,
  // uncommitted locally, with differing etags.
  h.add({lf("/home/up", kNo, "1"), lf("/home/both", kNo, "abc")},
        {rf("/home/down", "2"), rf("/home/both", "xyz")});
  ASSERT_FALSE(h.provider->CheckChanges(h.ctx.first, "/home"));
  ASSERT_EQ(h.got.size(), 3u);
  // Local side only; remote fields stay zero.
  EXPECT_EQ(h.got[0].Why, (DecisionWhy{true, false, "1", "CommitedNo", false, false, ""}));
  // Remote side only; LocalItemCommited is empty, not "CommitedYes".
  EXPECT_EQ(h.got[1].Why, (DecisionWhy{false, false, "", "", true, false, "2"}));
  // The conflict's Why merges both sides. Its valid etag and kind are the server's, here xyz and a
  // file.
  EXPECT_EQ(h.got[2], (Decision{"/home/both",
                                DecisionConflict,
                                "xyz",
                                false,
                                {true, false, "abc", "CommitedNo", true, false, "xyz"}}));
}

// An out-of-range committed value on a local-only file takes the deleted-locally branch of the
// export pass, giving one held DeleteLocal. ToString of such a value yields empty text in the Why.
TEST(ProviderTest, UnknownCommitedValueHasEmptyTextInWhy) {
  Harness h;
  h.add({lf("/home/a", static_cast<CommitedFlag>(9), "5")}, {});
  ASSERT_FALSE(h.provider->CheckChanges(h.ctx.first, "/home"));
  ASSERT_EQ(h.got.size(), 1u);
  EXPECT_TRUE(h.got[0].Why.LocalItemPresent);
  EXPECT_EQ(h.got[0].Why.LocalItemCommited, "");
}

TEST(ProviderTest, DoInitialSyncChecksTheRoot) {
  Harness h;
  // /home exists only remotely. From the root it is created locally, then the walk downloads its
  // file.
  h.add({}, {rd("/home"), rf("/home/a", "1")});
  ASSERT_FALSE(h.provider->DoInitialSync(h.ctx.first));
  EXPECT_EQ(h.lines(),
            (std::vector<std::string>{"CreateDirLocal /home dir", "DownloadRemote /home/a @1"}));
}

TEST(ProviderTest, NoRuleEmitsDeleteLocalAndCreateDirLocal) {
  // Every combination of kind, committed state and etag relation on both sides, one level
  // deep with a child of each kind, must never produce flag 7.
  Harness h(false, false);
  // Each combination gets its own path /home/iN: 3 states × 2 kinds × 3 remote shapes × 3 etags
  // gives 54 items, each with a child c. With no remote item the etag loop still runs and adds
  // local items only.
  int n = 0;
  for (CommitedFlag c : {kYes, kNo, kDel}) {
    for (bool localDir : {false, true}) {
      for (int remote = 0; remote < 3; ++remote) {  // none, file, folder
        for (const char* etag : {"", "1", "2"}) {
          const std::string p = "/home/i" + std::to_string(n++);
          // Every local etag is "1", so the remote etags "", "1" and "2" cover a missing, an equal
          // and a differing etag.
          h.local->Add(LocalItem{p, localDir, "1", c});
          h.local->Add(LocalItem{p + "/c", false, "1", c});
          if (remote == 0) continue;
          h.remote->Add(RemoteItem{p, remote == 2, etag});
          h.remote->Add(RemoteItem{p + "/c", false, etag});
        }
      }
    }
  }
  ASSERT_FALSE(h.provider->CheckChanges(h.ctx.first, "/home"));
  // More than 20 decisions shows the loops actually produced work, so the check below cannot pass
  // with nothing to look at.
  EXPECT_GT(h.got.size(), 20u);
  for (const auto& d : h.got) EXPECT_NE(d.Flag, DecisionDeleteLocalAndCreateDirLocal) << line(d);
}

TEST(ProviderTest, EndedContextReadsAndEmitsNothing) {
  Harness h;
  h.add({lf("/home/a", kNo)}, {rf("/home/b", "1")});
  // Ends the context before the check starts.
  h.ctx.second();
  const errorx::Error err = h.provider->CheckChanges(h.ctx.first, "/home");
  EXPECT_TRUE(errorx::Is(err, contextx::ErrCanceled)) << err.Message();
  EXPECT_TRUE(h.got.empty());
  // checkChanges looks at ctx.Err() before it reads, so neither source is called.
  EXPECT_EQ(h.local->Calls() + h.remote->Calls(), 0u);
}

TEST(ProviderTest, ContextEndedDuringCheckIsNoticedAtTheNextFolder) {
  // The callback ends the context on the first decision. The rest of the current folder's
  // pass goes on (the context is looked at per folder), but the walk into /home/f stops with
  // the context's own error.
  Harness h;
  h.add({lf("/home/a", kNo), ld("/home/f", kNo), lf("/home/f/inner", kNo)}, {});
  auto [ctx, stop] = contextx::New();
  auto p = NewProvider(
      h.local, h.remote,
      [&, stopCtx = stop](const contextx::Sync&, Decision d) {
        h.got.push_back(std::move(d));
        stopCtx();
        return errorx::Error{};
      },
      true, true);
  const errorx::Error err = p->CheckChanges(ctx, "/home");
  // The returned error is the context's own Err() value, passed up as it is.
  EXPECT_EQ(err, ctx.Err());
  EXPECT_TRUE(errorx::Is(err, contextx::ErrCanceled));
  // /home/a uploads and ends the context, and /home/f is still created remotely in the same export
  // pass. The walk into /home/f then returns at its first context check, so /home/f/inner is never
  // decided.
  EXPECT_EQ(h.lines(),
            (std::vector<std::string>{"UploadLocal /home/a", "CreateDirRemote /home/f dir"}));
}

TEST(ProviderTest, CallbackErrorStopsAtOnceAndPassesUpUnchanged) {
  // failAt is the 1-based decision the callback fails on; wantEmitted is how many decisions reach
  // it in all.
  struct Row {
    std::string name;
    std::size_t failAt;
    std::size_t wantEmitted;
  };
  // Decisions: CreateDirRemote /home/f, UploadLocal /home/f/x (nested), Conflict /home/z,
  // DeleteLocal /home/old (held back).
  for (const Row& r :
       {Row{"first", 1, 1}, Row{"nested", 2, 2}, Row{"conflict", 3, 3}, Row{"heldBack", 4, 4}}) {
    Harness h;
    // /home/old is committed and gone remotely, so its deletion is held until the folder finishes
    // and comes fourth, after the conflict on /home/z.
    h.add(
        {ld("/home/f", kNo), lf("/home/f/x", kNo), lf("/home/old", kYes, "1"), lf("/home/z", kNo)},
        {rf("/home/z", "1")});
    h.failAt = r.failAt;
    const errorx::Error err = h.provider->CheckChanges(h.ctx.first, "/home");
    // The failing decision is the last one recorded, so wantEmitted equals failAt: nothing after
    // the failure is passed on.
    EXPECT_EQ(err, h.failure) << r.name;
    EXPECT_EQ(h.got.size(), r.wantEmitted) << r.name;
  }
}

TEST(ProviderTest, SourceErrorsPassUpUnchanged) {
  struct Row {
    // localSide picks the side that fails; folder is the listing that fails.
    std::string name;
    bool localSide;
    std::string folder;
    std::vector<std::string> wantEmitted;
  };
  const Row rows[] = {
      {"LocalRoot", true, "/home", {}},
      {"RemoteRoot", false, "/home", {}},
      {"LocalNested", true, "/home/f", {"CreateDirLocal /home/f dir"}},
      {"RemoteInsideProbe", false, "/home/gone", {}},
  };
  for (const Row& r : rows) {
    Harness h;
    // /home/gone is committed and gone remotely, so the check probes inside it. /home/old yields a
    // held-back deletion that an error discards. /home/f exists only remotely, so it is created
    // locally and then walked.
    h.add({ld("/home/gone", kYes), lf("/home/gone/a", kYes, "1"), lf("/home/old", kYes, "1")},
          {rd("/home/f"), rf("/home/f/a", "1")});
    const errorx::Error boom = errorx::New("listing failed");
    if (r.localSide) {
      h.local->FailOn(r.folder, boom);
    } else {
      h.remote->FailOn(r.folder, boom);
    }
    // Failing /home fails before any decision. Failing local /home/f fails the walk after its
    // CreateDirLocal was emitted. Failing remote /home/gone fails inside the probe, whose
    // collected decisions are never passed on.
    EXPECT_EQ(h.provider->CheckChanges(h.ctx.first, "/home"), boom) << r.name;
    // Held-back deletions of open folders are dropped.
    EXPECT_EQ(h.lines(), r.wantEmitted) << r.name;
  }
}

// Keeps only error-level lines, the level at which stray items are logged. The mutex covers writes
// from any thread that logs.
class LogCapture final : public logx::Sink {
 public:
  void Write(logx::Level level, std::string_view l) override {
    std::lock_guard lock(mu_);
    if (level == logx::Level::kError) lines_.emplace_back(l);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

TEST(ProviderTest, ItemsOutsideTheListedFolderAreDroppedAndLogged) {
  auto sink = std::make_shared<LogCapture>();
  logx::SetSink(sink);
  Harness h;
  // None of these six raw entries is a direct child name of /home: "." and ".." would loop,
  // /etc/passwd lies elsewhere and /home/a/b is a grandchild. All six are dropped with one error
  // line each.
  h.local->AddRaw("/home", lf("/home/..", kNo));
  h.local->AddRaw("/home", ld("/home/.", kNo));
  h.local->AddRaw("/home", lf("/etc/passwd", kNo));
  h.remote->AddRaw("/home", rd("/home/a/b", "1"));
  h.remote->AddRaw("/home", rd("/home/", "1"));
  h.remote->AddRaw("/home", rd("/", "1"));
  h.local->Add(lf("/home/ok", kNo));
  const errorx::Error err = h.provider->CheckChanges(h.ctx.first, "/home");
  // The sink is reset before any assertion, so a failing ASSERT cannot leave the capture installed
  // for later tests.
  logx::SetSink(nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(h.lines(), (std::vector<std::string>{"UploadLocal /home/ok"}));
  const auto logged = sink->lines();
  // Local strays are dropped and logged before remote ones, each in the order added. Index 2 is
  // therefore /etc/passwd and index 3 the first remote stray.
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_NE(logged[2].find("\"relative_path\":\"/etc/passwd\""), std::string::npos) << logged[2];
  EXPECT_NE(logged[3].find("\"side\":\"remote\""), std::string::npos) << logged[3];
}

TEST(ProviderTest, ChecksRunConcurrentlyOnOneProvider) {
  Harness h;
  for (int i = 0; i < 50; ++i) {
    const std::string d = "/home/d" + std::to_string(i);
    // Each folder is new locally and exists remotely. That gives CreateDirLocal for the folder,
    // then a walk that uploads a and downloads b: three decisions per folder.
    h.add({ld(d, kNo), lf(d + "/a", kNo)}, {rd(d), rf(d + "/b", "1")});
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] { EXPECT_FALSE(h.provider->CheckChanges(h.ctx.first, "/home")); });
  }
  for (auto& t : threads) t.join();
  // Four threads × 50 folders × 3 decisions gives 600, all recorded under the harness mutex.
  EXPECT_EQ(h.got.size(), 4u * 50u * 3u);
}

// CheckDecision re-runs the rules for one path against the current state.
TEST(CheckDecisionTest, Table) {
  struct Row {
    std::string name;
    Decision d;
    bool want;
  };
  // What the engine decides for a.txt, committed locally at etag 1 while the server has etag 2.
  // The other rows vary one field of it.
  const Decision download{"/home/a.txt", DecisionDownloadRemote, "2", false, {}};
  Decision otherWhy = download;
  otherWhy.Why = DecisionWhy{true, true, "zzz", "CommitedNo", false, false, ""};
  Decision otherEtag = download;
  otherEtag.RemoteValidEtag = "1";
  Decision otherFlag = download;
  otherFlag.Flag = DecisionConflict;
  Decision otherKind = download;
  otherKind.RemoteIsDir = true;
  // insync.txt matches the server's etag, so nothing is decided and the re-check is false. /home/f
  // exists only remotely; its re-check also walks /home/f, but only the decision for /home/f
  // itself is compared. gone.txt's deletion is held back and still found. An empty or relative
  // path is not a direct child of its parent, so it is false without any read.
  const Row rows[] = {
      {"SameDecisionAnyWhy", otherWhy, true},
      {"OtherValidEtag", otherEtag, false},
      {"OtherFlag", otherFlag, false},
      {"OtherKind", otherKind, false},
      {"InStepNow", {"/home/insync.txt", DecisionDownloadRemote, "5", false, {}}, false},
      {"FolderWhoseWalkEmitsMore", {"/home/f", DecisionCreateDirLocal, "", true, {}}, true},
      {"HeldBackDeletion", {"/home/gone.txt", DecisionDeleteLocal, "3", false, {}}, true},
      {"TopLevelFolder", {"/home", DecisionCreateDirLocal, "", true, {}}, true},
      {"EmptyPath", {"", DecisionCreateDirLocal, "", true, {}}, false},
      {"RelativePath", {"home", DecisionCreateDirLocal, "", true, {}}, false},
  };
  Harness h;
  // /home exists only on the remote side, which makes CreateDirLocal /home the engine's decision
  // when the root is re-checked.
  h.add({lf("/home/a.txt", kYes, "1"), lf("/home/insync.txt", kYes, "5"),
         lf("/home/gone.txt", kYes, "3")},
        {rd("/home"), rf("/home/a.txt", "2"), rf("/home/insync.txt", "5"), rd("/home/f"),
         rf("/home/f/x", "9")});
  for (const Row& r : rows) {
    auto got = h.provider->CheckDecision(h.ctx.first, r.d);
    ASSERT_TRUE(got.has_value()) << r.name << ": " << got.error().Message();
    EXPECT_EQ(*got, r.want) << r.name;
  }
  // A re-check passes decisions to its own recording callback, not to takeDecision_.
  EXPECT_TRUE(h.got.empty()) << "CheckDecision must not reach the provider's callback";
}

// Sources that tell whole listings from the one-path look-ups of a re-check.
template <class Base, class Items>
class countingSource final : public Base {
 public:
  // list serves whole listings. Each override records which kind of read the engine made before
  // answering from list.
  explicit countingSource(std::function<errorx::Result<Items>(const std::string&)> list)
      : list_(std::move(list)) {}
  errorx::Result<Items> GetChildren(const std::string& folder) override {
    listed.push_back(folder);
    return list_(folder);
  }
  errorx::Result<Items> GetChildrenMatching(const std::string& folder,
                                            const std::string& path) override {
    // Filters the full listing down to the one path, the same result the base class's default
    // gives.
    matched.push_back(folder + " " + path);
    auto items = list_(folder);
    if (items) std::erase_if(*items, [&](const auto& i) { return i.RelativePath != path; });
    return items;
  }
  std::vector<errorx::Result<Items>> GetEachChildMatching(
      const std::string& folder, std::span<const std::string> paths) override {
    // Records the folder and the number of paths, then delegates to the base, which calls
    // GetChildrenMatching once per path, so matched grows as well.
    each.push_back(folder + " " + std::to_string(paths.size()));
    return Base::GetEachChildMatching(folder, paths);
  }
  std::vector<std::string> listed, matched, each;

 private:
  std::function<errorx::Result<Items>(const std::string&)> list_;
};

// A re-check reads the decision's own entry of its folder, never the whole folder, so its cost
// does not grow with the folder; a folder whose rules walk into it is still listed below.
TEST(CheckDecisionTest, ReadsOnlyTheDecisionsEntryOfItsFolder) {
  Harness h;
  h.add({lf("/home/a.txt", kYes, "1"), lf("/home/b.txt", kYes, "1")},
        {rd("/home"), rf("/home/a.txt", "2"), rf("/home/b.txt", "1"), rd("/home/f"),
         rf("/home/f/x", "9")});
  auto local = std::make_shared<countingSource<LocalFS, LocalItems>>(
      [&h](const std::string& f) { return h.local->GetChildren(f); });
  auto remote = std::make_shared<countingSource<RemoteFS, RemoteItems>>(
      [&h](const std::string& f) { return h.remote->GetChildren(f); });
  auto p = NewProvider(
      local, remote, [](const contextx::Sync&, Decision) { return errorx::Error{}; }, true, true);

  // Re-checking a.txt reads only its own entry of /home on each side, through GetChildrenMatching.
  auto got = p->CheckDecision(h.ctx.first, {"/home/a.txt", DecisionDownloadRemote, "2", false, {}});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(*got);
  EXPECT_TRUE(local->listed.empty());
  EXPECT_TRUE(remote->listed.empty());
  EXPECT_EQ(local->matched, std::vector<std::string>{"/home /home/a.txt"});
  EXPECT_EQ(remote->matched, std::vector<std::string>{"/home /home/a.txt"});

  // For /home/f, its own entry of /home is matched first. The unfiltered walk into /home/f then
  // lists that folder whole on both sides.
  got = p->CheckDecision(h.ctx.first, {"/home/f", DecisionCreateDirLocal, "", true, {}});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(*got);
  EXPECT_EQ(local->listed, std::vector<std::string>{"/home/f"});
  EXPECT_EQ(remote->listed, std::vector<std::string>{"/home/f"});
}

// Re-checking many decisions at once gives each the answer it gets alone, reads each side once
// per folder, and keeps one folder's error to that folder's decisions.
TEST(CheckDecisionsTest, EachAnswersAsAloneWithOneReadPerFolder) {
  Harness h;
  h.add({lf("/home/a.txt", kYes, "1"), lf("/home/insync.txt", kYes, "5"),
         lf("/home/gone.txt", kYes, "3")},
        {rd("/home"), rf("/home/a.txt", "2"), rf("/home/insync.txt", "5"), rd("/home/f"),
         rf("/home/f/x", "9"), rf("/home/f/y", "4")});
  auto local = std::make_shared<countingSource<LocalFS, LocalItems>>(
      [&h](const std::string& f) { return h.local->GetChildren(f); });
  auto remote = std::make_shared<countingSource<RemoteFS, RemoteItems>>(
      [&h](const std::string& f) { return h.remote->GetChildren(f); });
  auto p = NewProvider(
      local, remote, [](const contextx::Sync&, Decision) { return errorx::Error{}; }, true, true);

  Decision otherEtag{"/home/a.txt", DecisionDownloadRemote, "1", false, {}};
  const std::vector<Decision> ds = {
      {"/home/a.txt", DecisionDownloadRemote, "2", false, {}},       // holds
      {"/home/f/x", DecisionDownloadRemote, "9", false, {}},         // holds, other folder
      {"/home/insync.txt", DecisionDownloadRemote, "5", false, {}},  // in step now
      otherEtag,                                                     // same path, stale etag
      {"", DecisionCreateDirLocal, "", true, {}},                    // no listing holds it
      {"/home/gone.txt", DecisionDeleteLocal, "3", false, {}},       // held-back deletion
      {"/home/f/y", DecisionDownloadRemote, "0", false, {}},         // stale, other folder
      {"/home/f", DecisionCreateDirLocal, "", true, {}},             // its rules walk into it
  };
  std::vector<bool> alone;
  for (const Decision& d : ds) {
    auto got = h.provider->CheckDecision(h.ctx.first, d);
    ASSERT_TRUE(got.has_value()) << d.RelativePath << ": " << got.error().Message();
    alone.push_back(*got);
  }
  // f/y is stale because the server now holds etag 4. The empty path is false without any read.
  ASSERT_EQ(alone, (std::vector<bool>{true, true, false, false, false, true, false, true}));

  // /home holds five of the paths (a.txt twice) and /home/f two. The empty path fails
  // isDirectChild and joins no folder.
  const auto together = p->CheckDecisions(h.ctx.first, ds);
  ASSERT_EQ(together.size(), ds.size());
  for (std::size_t i = 0; i < ds.size(); ++i) {
    ASSERT_TRUE(together[i].has_value()) << i << ": " << together[i].error().Message();
    EXPECT_EQ(*together[i], alone[i]) << i << " " << ds[i].RelativePath;
  }
  // One read of each side per folder, in the order the folders first appear.
  EXPECT_EQ(local->each, (std::vector<std::string>{"/home 5", "/home/f 2"}));
  EXPECT_EQ(remote->each, (std::vector<std::string>{"/home 5", "/home/f 2"}));
  // The folder decision's walk below it still lists that folder.
  EXPECT_EQ(local->listed, std::vector<std::string>{"/home/f"});

  // A side that fails for one folder fails that folder's decisions only.
  const errorx::Error boom = errorx::New("remote cache unavailable");
  // Failing /home remotely fails indices 0, 2, 3, 5 and 7, whose parent is /home. Indices 1 and 6
  // live in /home/f, and 4 is decided without a read.
  h.remote->FailOn("/home", boom);
  const auto failing = p->CheckDecisions(h.ctx.first, ds);
  ASSERT_EQ(failing.size(), ds.size());
  for (std::size_t i : {0u, 2u, 3u, 5u, 7u}) {
    ASSERT_FALSE(failing[i].has_value()) << i;
    EXPECT_EQ(failing[i].error(), boom) << i;
  }
  for (std::size_t i : {1u, 4u, 6u}) {
    ASSERT_TRUE(failing[i].has_value()) << i << ": " << failing[i].error().Message();
    EXPECT_EQ(*failing[i], alone[i]) << i;
  }

  // An ended context ends every check that reads.
  h.remote->FailOn("/home", {});
  // With the context ended, each folder's group fails at CheckDecisions' own ctx.Err() check,
  // before any read.
  h.ctx.second();
  const auto ended = p->CheckDecisions(h.ctx.first, ds);
  for (std::size_t i = 0; i < ds.size(); ++i) {
    if (i == 4) continue;  // decided without reading anything
    ASSERT_FALSE(ended[i].has_value()) << i;
    EXPECT_TRUE(errorx::Is(ended[i].error(), contextx::ErrCanceled)) << i;
  }
}

TEST(CheckDecisionTest, ErrorsComeBack) {
  Harness h;
  h.add({}, {rf("/home/a.txt", "2")});
  const errorx::Error boom = errorx::New("remote cache unavailable");
  // Fails the one-path lookup of /home. The source's error comes back as it is, not as false.
  h.remote->FailOn("/home", boom);
  auto got = h.provider->CheckDecision(h.ctx.first,
                                       {"/home/a.txt", DecisionDownloadRemote, "2", false, {}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), boom);

  h.remote->FailOn("/home", {});
  // The ended context is noticed when checkChanges starts, before any read.
  h.ctx.second();
  got = h.provider->CheckDecision(h.ctx.first,
                                  {"/home/a.txt", DecisionDownloadRemote, "2", false, {}});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errorx::Is(got.error(), contextx::ErrCanceled));
}

// A chain of `depth` nested folders below /home, each with the given state on each side.
void addChain(Harness& h, int depth, bool localSide, CommitedFlag c, bool remoteSide) {
  // Each level appends "/d", giving /home/d, /home/d/d and so on, ending in a leaf file with etag
  // 1. The folders have no etag.
  std::string p = "/home";
  for (int i = 0; i < depth; ++i) {
    p += "/d";
    if (localSide) h.local->Add(ld(p, c));
    if (remoteSide) h.remote->Add(rd(p));
  }
  if (localSide) h.local->Add(lf(p + "/leaf", c, "1"));
  if (remoteSide) h.remote->Add(rf(p + "/leaf", "1"));
}

TEST(DeepTreeTest, FourThousandLevelsOnTheCheckStack) {
  constexpr int kDepth = 4096;
  struct Row {
    std::string name;
    bool local;
    CommitedFlag c;
    bool remote;
    std::size_t wantDecisions;
    std::string wantLast;
  };
  const Row rows[] = {
      // New local folders: a creation per level, then the file.
      {"NewLocalChain", true, kNo, false, kDepth + 1, "UploadLocal"},
      // Probes nested in probes: one local deletion of the top folder.
      {"CommittedChainGoneRemotely", true, kYes, false, 1, "DeleteLocal /home/d dir"},
      // Probes nested in probes: one server deletion of the top folder.
      {"DeletedChainUnchangedRemotely", true, kDel, true, 1, "DeleteRemote /home/d dir"},
      // New remote folders: a creation per level, then the file.
      {"NewRemoteChain", false, kNo, true, kDepth + 1, "DownloadRemote"},
  };
  for (const Row& r : rows) {
    Harness h;
    addChain(h, kDepth, r.local, r.c, r.remote);
    errorx::Error err;
    // RunWithStack runs the check on a thread with kCheckStackBytes of stack. Its own result is
    // asserted apart from the check's error.
    ASSERT_FALSE(RunWithStack(kCheckStackBytes,
                              [&] { err = h.provider->CheckChanges(h.ctx.first, "/home"); }));
    ASSERT_FALSE(err) << r.name << ": " << err.Message();
    ASSERT_EQ(h.got.size(), r.wantDecisions) << r.name;
    // The last decision shows how the chain ended: the leaf's upload or download, or the single
    // top-level deletion.
    EXPECT_TRUE(h.lines().back().starts_with(r.wantLast)) << r.name << ": " << h.lines().back();
  }
}

// Records the lowest and highest stack address at which the engine reads the local side.
class StackMeter final : public LocalFS {
 public:
  explicit StackMeter(std::shared_ptr<memfs::LocalTree> tree) : tree_(std::move(tree)) {}
  errorx::Result<LocalItems> GetChildren(const std::string& relativePath) override {
    // Every level's folder check reads the local side one recursion deeper, so hi - lo spans the
    // stack used by kDepth levels of nesting.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    lo = std::min(lo, here);
    hi = std::max(hi, here);
    return tree_->GetChildren(relativePath);
  }
  // Start at the extremes so the first call sets both bounds.
  std::uintptr_t lo = UINTPTR_MAX;
  std::uintptr_t hi = 0;

 private:
  std::shared_ptr<memfs::LocalTree> tree_;
};

TEST(DeepTreeTest, StackCostPerLevelStaysSmall) {
#if !defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "frame sizes are only meaningful in an optimised build";
#endif
  // The check of 4,096 levels must fit in a few MiB: a regression that puts a Decision or a
  // listing into the recursing frames shows up here as several hundred bytes more per level.
  constexpr int kDepth = 1000;
  for (CommitedFlag c : {kNo, kYes, kDel}) {
    Harness h;
    // The remote side mirrors the chain only for kDel, so each state takes its own recursive path.
    // kNo walks new folders, kYes probes committed folders gone remotely, and kDel probes deleted
    // folders still on the server.
    addChain(h, kDepth, true, c, c == kDel);
    auto meter = std::make_shared<StackMeter>(h.local);
    auto p = NewProvider(
        meter, h.remote, [](const contextx::Sync&, Decision) { return errorx::Error{}; }, true,
        true);
    errorx::Error err;
    ASSERT_FALSE(
        RunWithStack(kCheckStackBytes, [&] { err = p->CheckChanges(h.ctx.first, "/home"); }));
    ASSERT_FALSE(err);
    // For example, a 300,000-byte spread over 1000 levels gives 300 bytes per level, under the 512
    // limit.
    const double perLevel = static_cast<double>(meter->hi - meter->lo) / kDepth;
    // Stores the figure in the test report, keyed by the state's integer value.
    RecordProperty("stack_bytes_per_level_" + std::to_string(static_cast<int>(c)),
                   static_cast<int>(perLevel));
    EXPECT_LT(perLevel, 512.0) << ToString(c);
  }
}

}  // namespace
}  // namespace treesync
