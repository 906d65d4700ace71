/*
 * Tests localFS against a real user item database in a temporary directory and a path service
 * whose shell records every HandleItem call. The cases cover the root and nested listings, an
 * unknown folder, and the lock holding back GetChildren, GetChildrenMatching and
 * GetEachChildMatching until Unlock. They also check that a narrowed lookup equals the filtered
 * full listing and that Lock gives up when its context ends. A call that is still blocked is shown
 * by a short real-time wait ending in timeout.
 */
#include "app/internal/controller/user/localfs/localfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "app/internal/db/itemdb/itemdb.h"
#include "tools/testkit/testkit.h"

namespace localfs {
namespace {

namespace fs = std::filesystem;
using treesync::CommitedFlag;

// Appends each handled path under a mutex, since listings in the lock tests run on std::async
// threads.
class recordingShell final : public path::Shell {
 public:
  void HandleItem(const path::RemotePath& p) override {
    std::lock_guard lock(mu_);
    seen_.push_back(p.String());
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Builds the database record for one item with its name, kind, etag and committed state.
model::FileSystemItem record(std::string name, bool dir, std::string etag, CommitedFlag c) {
  model::FileSystemItem it;
  it.Name = std::move(name);
  it.Dir = dir;
  it.Etag = std::move(etag);
  it.Commited = c;
  return it;
}

class LocalFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database lives under the test's temporary directory and runs on the manual context's
    // clock.
    auto db = itemdb::NewUserDB("A", (tmp_.Path() / "A").string(), clock_);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = std::move(*db);
    pathx_ = path::New("user-1", (tmp_.Path() / "drive").string());
    // The shell is installed before New so that every listing below is recorded by it.
    pathx_->SetShell(shell_);
    lfs_ = New(ctx_, Options{.db = db_.get(), .pathx = pathx_.get(), .sub = "user-1"});
  }
  void TearDown() override {
    // The database is closed before the manual context is stopped.
    EXPECT_TRUE(db_->Close().has_value());
    mc_.Stop();
  }
  void create(const std::string& p, model::FileSystemItem it) {
    auto r = db_->CreateFileSystemItem(p, std::move(it));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  testkit::TempDir tmp_{"localfs"};
  testkit::ManualContext mc_;
  clockx::ManualClock& clock_ = mc_.Clock();
  const contextx::Sync& ctx_ = mc_.Ctx();
  std::unique_ptr<idb::DB> db_;
  std::unique_ptr<path::Path> pathx_;
  std::shared_ptr<recordingShell> shell_ = std::make_shared<recordingShell>();
  std::unique_ptr<LocalFS> lfs_;
};

TEST_F(LocalFSTest, ListsRecordedChildrenAndDressesEachOne) {
  create("/home", record("home", true, "e-home", CommitedFlag::CommitedYes));
  create("/shares", record("shares", true, "", CommitedFlag::CommitedNo));
  create("/home/a.txt",
         record("a.txt", false, "e-a", CommitedFlag::CommitedAwaitingRemoteDeletion));

  auto root = lfs_->GetChildren("/");
  ASSERT_TRUE(root) << root.error().Message();
  // Sorted because GetChildren returns children in the database's map order, which the test does
  // not fix.
  std::sort(root->begin(), root->end(),
            [](const auto& a, const auto& b) { return a.RelativePath < b.RelativePath; });
  // "/home/a.txt" is absent here: only direct children of "/" are listed.
  EXPECT_EQ(*root, (treesync::LocalItems{
                       {.RelativePath = "/home",
                        .Dir = true,
                        .Etag = "e-home",
                        .Commited = CommitedFlag::CommitedYes},
                       {.RelativePath = "/shares",
                        .Dir = true,
                        .Etag = "",
                        .Commited = CommitedFlag::CommitedNo},
                   }));
  auto home = lfs_->GetChildren("/home");
  ASSERT_TRUE(home);
  EXPECT_EQ(*home,
            (treesync::LocalItems{{.RelativePath = "/home/a.txt",
                                   .Dir = false,
                                   .Etag = "e-a",
                                   .Commited = CommitedFlag::CommitedAwaitingRemoteDeletion}}));
  auto seen = shell_->Seen();
  std::sort(seen.begin(), seen.end());
  // Both listings together handled each of the three children once.
  EXPECT_EQ(seen, (std::vector<std::string>{"/home", "/home/a.txt", "/shares"}));
}

TEST_F(LocalFSTest, UnknownFolderIsAnEmptyListWithoutError) {
  auto r = lfs_->GetChildren("/home/nowhere");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->empty());
}

TEST_F(LocalFSTest, LockHoldsListingsBackUntilUnlock) {
  create("/home", record("home", true, "", CommitedFlag::CommitedYes));
  // Lock returns an empty error once it holds the lock, so ASSERT_FALSE means the lock was taken.
  ASSERT_FALSE(lfs_->Lock(ctx_));
  auto listing = std::async(std::launch::async, [&] { return lfs_->GetChildren("/"); });
  // A timeout after 50 ms shows the listing is still waiting on the held lock.
  EXPECT_EQ(listing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  lfs_->Unlock();
  auto r = listing.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  // The listing released the lock on its way out.
  ASSERT_FALSE(lfs_->Lock(ctx_));
  lfs_->Unlock();
}

// The narrowed listing of one path is exactly that path's entry of the folder's listing.
TEST_F(LocalFSTest, MatchingGivesTheFoldersEntryForThePathAlone) {
  create("/home", record("home", true, "e-home", CommitedFlag::CommitedYes));
  create("/home/a.txt", record("a.txt", false, "e-a", CommitedFlag::CommitedYes));
  create("/home/new.txt", record("new.txt", false, "", CommitedFlag::CommitedNo));
  create("/home/sub", record("sub", true, "e-sub", CommitedFlag::CommitedAwaitingRemoteDeletion));
  create("/home/sub/deep.txt", record("deep.txt", false, "e-d", CommitedFlag::CommitedYes));

  // The cases cover a committed file, an uncommitted one, a subfolder, the root, a missing name, a
  // grandchild, a path outside the folder, an unknown folder, a trailing slash and a nested
  // folder.
  const struct {
    const char* folder;
    const char* path;
  } cases[] = {
      {"/home", "/home/a.txt"},     {"/home", "/home/new.txt"},
      {"/home", "/home/sub"},       {"/", "/home"},
      {"/home", "/home/missing"},   {"/home", "/home/sub/deep.txt"},
      {"/home/sub", "/home/a.txt"}, {"/nowhere", "/nowhere/x"},
      {"/home", "/home/a.txt/"},    {"/home/sub", "/home/sub/deep.txt"},
  };
  for (const auto& c : cases) {
    auto all = lfs_->GetChildren(c.folder);
    ASSERT_TRUE(all) << all.error().Message();
    // Keeping only the entry whose path equals c.path exactly gives the expected answer, which is
    // empty for every case that is not a direct child.
    std::erase_if(*all, [&](const auto& i) { return i.RelativePath != c.path; });
    auto one = lfs_->GetChildrenMatching(c.folder, c.path);
    ASSERT_TRUE(one) << c.path << ": " << one.error().Message();
    EXPECT_EQ(*one, *all) << c.folder << " " << c.path;
  }
  // Each folder's paths read together (one of them twice) answer as each does alone.
  std::map<std::string, std::vector<std::string>> byFolder;
  for (const auto& c : cases) byFolder[c.folder].push_back(c.path);
  // "/home/a.txt" is asked twice in the same batch, and each copy must get its own full answer.
  byFolder["/home"].push_back("/home/a.txt");
  for (const auto& [folder, paths] : byFolder) {
    auto each = lfs_->GetEachChildMatching(folder, paths);
    // There is one result per asked path, in the order the paths were given.
    ASSERT_EQ(each.size(), paths.size()) << folder;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto one = lfs_->GetChildrenMatching(folder, paths[i]);
      ASSERT_TRUE(one && each[i]) << paths[i];
      EXPECT_EQ(*each[i], *one) << folder << " " << paths[i];
    }
  }
  // The item found is dressed as the listing dresses it.
  const auto before = shell_->Seen().size();
  ASSERT_TRUE(lfs_->GetChildrenMatching("/", "/home"));
  ASSERT_EQ(shell_->Seen().size(), before + 1);
  EXPECT_EQ(shell_->Seen().back(), "/home");
}

TEST_F(LocalFSTest, MatchingWaitsForTheLockLikeTheListing) {
  create("/home", record("home", true, "", CommitedFlag::CommitedYes));
  ASSERT_FALSE(lfs_->Lock(ctx_));
  auto one =
      std::async(std::launch::async, [&] { return lfs_->GetChildrenMatching("/", "/home"); });
  EXPECT_EQ(one.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  lfs_->Unlock();
  auto r = one.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  // Reading many paths together waits for the lock too, and releases it on its way out.
  ASSERT_FALSE(lfs_->Lock(ctx_));
  // "/missing" is no child of the root, so its answer is an empty list and not an error.
  const std::vector<std::string> paths{"/home", "/missing"};
  auto each =
      std::async(std::launch::async, [&] { return lfs_->GetEachChildMatching("/", paths); });
  EXPECT_EQ(each.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  lfs_->Unlock();
  auto got = each.get();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_EQ(got[0]->size(), 1u);
  EXPECT_TRUE(got[1]->empty());
  // Taking the lock again proves the batch released it on its way out.
  ASSERT_FALSE(lfs_->Lock(ctx_));
  lfs_->Unlock();
}

TEST_F(LocalFSTest, LockGivesUpWhenItsContextEnds) {
  ASSERT_FALSE(lfs_->Lock(ctx_));
  // A cancellable child of ctx_, so stopping it ends only the waiting Lock call.
  auto [ctx, stop] = ctx_.WithCancel();
  // The context is copied into the lambda so the thread holds its own handle to it.
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return lfs_->Lock(c); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  stop();
  // The waiting Lock returned the cancellation error and did not take the lock.
  EXPECT_TRUE(errorx::Is(waiting.get(), contextx::ErrCanceled));
  // Releases the lock taken by the first Lock call in this test.
  lfs_->Unlock();
  // An ended context never takes the lock, even a free one.
  EXPECT_TRUE(errorx::Is(lfs_->Lock(ctx), contextx::ErrCanceled));
  ASSERT_FALSE(lfs_->Lock(ctx_));
  lfs_->Unlock();
}

}  // namespace
}  // namespace localfs
