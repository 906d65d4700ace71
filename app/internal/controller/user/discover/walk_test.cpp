/*
 * Tests the discovery walk against a folder standing for the drive and a real item database under
 * a temporary folder. Each test lays out files and runs Walk through a handle built as the program
 * builds it. It then checks the records, commit flags and etags, the in-sync state of
 * placeholders, the hydration queue and logged warnings. The fixture shares one manual context and
 * clock, so queue delays are stepped by hand, and reopens the database where a test checks what
 * reached the file. Tests needing cloud-file placeholders skip when the system lacks them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "app/internal/controller/user/discover/discover.h"
#include "app/internal/db/itemdb/itemdb.h"
#include "tools/testkit/testkit.h"
#include "x/logx/logx.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace discover {
namespace {

namespace fs = std::filesystem;
using treesync::CommitedFlag;

// Keeps the text of each line logged at warning level or above. Locked because walk tasks log from
// several threads.
class captureSink final : public logx::Sink {
 public:
  void Write(logx::Level level, std::string_view line) override {
    std::lock_guard lock(mu_);
    if (level >= logx::Level::kWarn) warnings_.emplace_back(line);
  }
  std::vector<std::string> Warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

// The identity a converted placeholder carries: the remote path in UTF-16LE with its zero.
std::string identityOf(std::string_view ascii) {
  // Each ASCII character becomes two bytes, the character and a zero, and two more zeros end the
  // string. For example, "/a" gives '/', 0, 'a', 0, 0, 0.
  std::string out;
  for (char c : ascii) out.append({c, '\0'});
  return out.append(2, '\0');
}

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(drive_);
    openDB();
    pathx_ = path::New("user-1", drive_.string());
    sh_ = shell::New(ctx_, *pathx_, "user-1", nullptr);
    pathx_->SetShell(sh_);
    hydration_ =
        queuex::NewQueue<std::string, std::string>(ctx_, {.Delay = std::chrono::seconds(4)});
    newHandle();
    // Set after the handle is made and removed first in TearDown, so only logs in between are
    // captured.
    logx::SetSink(sink_);
  }
  void TearDown() override {
    logx::SetSink(nullptr);
    // The handle goes before the database it uses is closed.
    d_.reset();
    if (db_) {
      EXPECT_TRUE(db_->Close().has_value());
    }
    mc_.Stop();
  }

  void openDB() {
    auto db = itemdb::NewUserDB("A", (tmp_.Path() / "A").string(), clock_);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = std::move(*db);
  }
  // Closes and reopens the database file under a new handle, so later reads see only what reached
  // the file.
  void reopenDB() {
    d_.reset();
    ASSERT_TRUE(db_->Close().has_value());
    openDB();
    newHandle();
  }
  void newHandle(std::function<void(std::int64_t, std::int64_t)> status = nullptr) {
    auto d = New(ctx_, Options{.db = db_.get(),
                               .pathx = pathx_.get(),
                               .sub = "user-1",
                               .hydrationChecks = hydration_,
                               .status = std::move(status),
                               .sh = sh_});
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    d_ = std::move(*d);
  }

  void write(const std::string& rel, const std::string& data) {
    fs::create_directories((drive_ / rel).parent_path());
    std::ofstream(drive_ / rel, std::ios::binary | std::ios::trunc) << data;
  }
  void mkdir(const std::string& rel) { fs::create_directories(drive_ / rel); }
  void walk(const std::string& remote = "/") {
    auto err = d_->Walk(ctx_, pathx_->NewRemotePath(remote));
    ASSERT_FALSE(err) << err.Message();
  }
  model::FileSystemItem item(const std::string& remote) {
    auto r = db_->GetFileSystemItem(remote);
    EXPECT_TRUE(r.has_value()) << remote << ": " << r.error().Message();
    // A missing record fails the test and yields an empty record, so the test can go on.
    return r.value_or(model::FileSystemItem{});
  }
  bool recorded(const std::string& remote) { return db_->GetFileSystemItem(remote).has_value(); }

  // Every record below and including remote, by path.
  std::map<std::string, model::FileSystemItem> snapshot(const std::string& remote = "/") {
    std::map<std::string, model::FileSystemItem> out;
    std::function<void(const std::string&)> visit = [&](const std::string& p) {
      model::FileSystemItem it = item(p);
      for (const auto& [name, child] : it.Children) {
        (void)child;
        // Child paths are built as the walk builds them, with no doubled slash below the root.
        visit(p == "/" ? "/" + name : p + "/" + name);
      }
      out.emplace(p, std::move(it));
    };
    visit(remote);
    return out;
  }

  // Marks every record as agreed with the server, as after a finished synchronisation.
  void commitAll() {
    for (const auto& [p, it] : snapshot()) {
      // The root stays as the walk recorded it, already committed.
      if (p == "/") continue;
      // A non-empty etag with CommitedYes, as a finished synchronisation would leave them.
      auto r = db_->UpdateFileSystemItem(
          p, idb::FileSystemItemUpdate{.Etag = "etag-" + it.Name,
                                       .Commited = CommitedFlag::CommitedYes});
      ASSERT_TRUE(r.has_value()) << r.error().Message();
    }
  }

  // The remote paths queued for a hydration check, taken out of the queue.
  std::set<std::string> drainHydrationChecks() {
    std::set<std::string> out;
    // Counted before the clock moves, so exactly the items queued so far are taken.
    const std::size_t n = hydration_->Len();
    // Moves past the queue's 4-second delay on the manual clock, so every queued item can be
    // received.
    clock_.Advance(std::chrono::seconds(5));
    for (std::size_t i = 0; i < n; ++i) out.insert((*hydration_->Out().Recv())->Value());
    return out;
  }

  // Empty when the path cannot be opened for placeholder information or is not a placeholder.
  std::optional<cfapi::CfPlaceholderStandardInfo> placeholder(const std::string& rel) {
    auto h = cfapi::OpenFileForCfGetPlaceholderInfo((drive_ / rel).string());
    if (!h) return std::nullopt;
    auto info = cfapi::CfGetPlaceholderInfo(h->Get());
    if (!info) return std::nullopt;
    return *info;
  }

  testkit::TempDir tmp_{"walk"};
  const fs::path drive_ = tmp_ / "drive";
  testkit::ManualContext mc_;
  clockx::ManualClock& clock_ = mc_.Clock();
  const contextx::Sync& ctx_ = mc_.Ctx();
  std::unique_ptr<idb::DB> db_;
  std::unique_ptr<path::Path> pathx_;
  std::shared_ptr<shell::Shell> sh_;
  std::shared_ptr<StringQueue> hydration_;
  std::unique_ptr<Handle> d_;
  std::shared_ptr<captureSink> sink_ = std::make_shared<captureSink>();
};

TEST_F(WalkTest, FirstWalkRecordsEverythingAsUncommittedExceptTheRoot) {
  write("home/a.txt", "12345");
  write("home/sub/b.txt", "");
  mkdir("home/empty");
  walk();
  const auto all = snapshot();
  EXPECT_EQ(all.size(), 6u);  // /, /home, a.txt, sub, b.txt, empty
  for (const auto& [p, it] : all) {
    EXPECT_EQ(it.Commited, p == "/" ? CommitedFlag::CommitedYes : CommitedFlag::CommitedNo) << p;
    EXPECT_EQ(it.Etag, "") << p;
    EXPECT_EQ(it.Name, p == "/" ? "" : fs::path(p).filename().string()) << p;
  }
  EXPECT_EQ(item("/home/a.txt").Size, 5u);
  EXPECT_TRUE(item("/home/sub").Dir);
  EXPECT_FALSE(item("/home/sub/b.txt").Dir);
  // Nothing is queued for hydration on a first walk: new files have nothing to hydrate.
  EXPECT_EQ(hydration_->Len(), 0u);

  reopenDB();  // what the walk recorded is in the file, not only in memory
  EXPECT_EQ(snapshot().size(), 6u);
}

TEST_F(WalkTest, UnchangedRecordedTreeIsMarkedInSyncAndQueuedForHydration) {
  if (auto why = testkit::NoCloudFilesReason(); !why.empty()) GTEST_SKIP() << why;
  write("home/a.txt", "aaa");
  write("home/sub/b.txt", "bb");
  write("home/sub/deeper/c.txt", "c");
  walk();
  commitAll();
  // Placeholders that lost their in-sync state (as after an interrupted update).
  for (const char* rel : {"home/a.txt", "home/sub/b.txt"}) {
    // Converted without the in-sync flag, so the walk itself must set it.
    auto h = cfapi::CfOpenFileWithOplock((drive_ / rel).string(), cfapi::CfOpenFileFlagExclusive);
    ASSERT_TRUE(h) << h.error().Message();
    ASSERT_FALSE(cfapi::CfConvertToPlaceholder(h->Get(), std::string("/") + rel, 0));
  }
  ASSERT_EQ(placeholder("home/a.txt")->InSyncState, cfapi::CfInSyncStateNotInSync);
  const auto before = snapshot();

  walk();

  // Equal snapshots show the walk found every file unchanged and left every record as it was.
  EXPECT_EQ(snapshot(), before);  // nothing became uncommitted, nothing else changed
  for (const char* rel : {"home", "home/a.txt", "home/sub", "home/sub/b.txt", "home/sub/deeper",
                          "home/sub/deeper/c.txt"}) {
    auto ph = placeholder(rel);
    ASSERT_TRUE(ph.has_value()) << rel;
    EXPECT_EQ(ph->InSyncState, cfapi::CfInSyncStateInSync) << rel;
  }
  // Only files are queued; the three folders are not.
  EXPECT_EQ(drainHydrationChecks(),
            (std::set<std::string>{"/home/a.txt", "/home/sub/b.txt", "/home/sub/deeper/c.txt"}));
}

TEST_F(WalkTest, OrdinaryFileWithCommittedRecordBecomesAnInSyncPlaceholder) {
  if (auto why = testkit::NoCloudFilesReason(); !why.empty()) GTEST_SKIP() << why;
  write("home/doc.txt", "x");
  walk();
  commitAll();
  // The records are committed but the files are plain, so the walk can only reach a placeholder by
  // converting them.
  ASSERT_FALSE(placeholder("home/doc.txt").has_value());
  walk();
  auto ph = placeholder("home/doc.txt");
  ASSERT_TRUE(ph.has_value());
  EXPECT_EQ(ph->InSyncState, cfapi::CfInSyncStateInSync);
  // The identity given at conversion is the item's remote path.
  const std::string identity(ph->FileIdentity.begin(), ph->FileIdentity.end());
  EXPECT_EQ(identity, identityOf("/home/doc.txt"));
  EXPECT_EQ(item("/home/doc.txt").Commited, CommitedFlag::CommitedYes);
}

TEST_F(WalkTest, ItemsCreatedAndDeletedWhileStopped) {
  write("home/keep.txt", "k");
  write("home/gone.txt", "g");
  write("home/old/x.txt", "x");
  write("home/old/inner/y.txt", "y");
  walk();
  commitAll();

  fs::remove(drive_ / "home/gone.txt");
  fs::remove_all(drive_ / "home/old");
  write("home/new.txt", "n");
  walk();

  EXPECT_EQ(item("/home/new.txt").Commited, CommitedFlag::CommitedNo);
  EXPECT_EQ(item("/home/new.txt").Etag, "");
  EXPECT_EQ(item("/home/keep.txt").Commited, CommitedFlag::CommitedYes);
  // Everything below a removed folder is marked as well, not only the names missing from /home.
  for (const char* p : {"/home/gone.txt", "/home/old", "/home/old/x.txt", "/home/old/inner",
                        "/home/old/inner/y.txt"}) {
    EXPECT_EQ(item(p).Commited, CommitedFlag::CommitedAwaitingRemoteDeletion) << p;
  }
}

TEST_F(WalkTest, ChangesOfSizeOrTimeToTheMillisecondMakeFilesUncommitted) {
  const struct {
    const char* name;
    std::chrono::nanoseconds timeShift;
    bool grow;
    CommitedFlag want;
  } cases[] = {
      {"Unchanged", {}, false, CommitedFlag::CommitedYes},
      {"SubMillisecondTimeChange", std::chrono::microseconds(300), false,
       CommitedFlag::CommitedYes},
      {"OneMillisecondLater", std::chrono::milliseconds(1), false, CommitedFlag::CommitedNo},
      {"OneSecondEarlier", -std::chrono::seconds(1), false, CommitedFlag::CommitedNo},
      {"SizeChangedTimeKept", {}, true, CommitedFlag::CommitedNo},
  };
  // Times on a whole millisecond plus 100 us, so a 300 us shift stays in the same millisecond.
  const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000'000)) +
                    std::chrono::microseconds(100);
  // Every file starts with the same time and size before the records are committed.
  for (const auto& c : cases) {
    write(std::string("home/") + c.name, "data");
    ASSERT_FALSE(testkit::SetModTime((drive_ / "home" / c.name).string(), base));
  }
  walk();
  commitAll();
  for (const auto& c : cases) {
    const fs::path f = drive_ / "home" / c.name;
    if (c.grow) std::ofstream(f, std::ios::binary | std::ios::app) << "more";
    // Each file gets its case's time. A shift under one millisecond leaves the stored time equal,
    // while a larger one does not.
    ASSERT_FALSE(testkit::SetModTime(
        f.string(),
        base + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.timeShift)));
  }
  walk();
  for (const auto& c : cases) {
    EXPECT_EQ(item(std::string("/home/") + c.name).Commited, c.want) << c.name;
  }
}

TEST_F(WalkTest, CaseOnlyRenameIsOneVanishedAndOneNewItem) {
  write("home/report.txt", "r");
  walk();
  commitAll();
  fs::rename(drive_ / "home/report.txt", drive_ / "home/Report.txt");
  // Skips where the file system kept the old spelling.
  if (fs::directory_iterator(drive_ / "home")->path().filename() != "Report.txt") {
    GTEST_SKIP() << "this system kept the old name on a rename that changes only the letter case "
                    "(as Wine does)";
  }
  walk();
  EXPECT_EQ(item("/home/report.txt").Commited, CommitedFlag::CommitedAwaitingRemoteDeletion);
  EXPECT_EQ(item("/home/Report.txt").Commited, CommitedFlag::CommitedNo);
}

TEST_F(WalkTest, ProgressCountsFoldersDoneAndKnown) {
  mkdir("home");
  mkdir("trash");
  write("top.txt", "t");
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  newHandle([&](std::int64_t done, std::int64_t total) { seen.emplace_back(done, total); });
  walk();
  // The root's answer names home and trash, so the first report is already 1 of 3. top.txt is a
  // file and adds no folder.
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}, {2, 3}, {3, 3}}));
}

TEST_F(WalkTest, FolderUnknownToTheDatabaseIsCreatedAndWalked) {
  mkdir("home");
  walk();
  write("home/new/inner/f.txt", "f");
  // Starts at a folder the first walk never saw, so its record is created before its children's.
  walk("/home/new");
  EXPECT_EQ(item("/home/new").Commited, CommitedFlag::CommitedNo);
  EXPECT_TRUE(item("/home/new").Dir);
  EXPECT_EQ(item("/home/new/inner/f.txt").Commited, CommitedFlag::CommitedNo);
}

TEST_F(WalkTest, FolderMissingOnDiskYieldsNothing) {
  // The walk succeeds and creates no record for a path absent from disk.
  walk("/home/nowhere");
  EXPECT_FALSE(recorded("/home/nowhere"));
}

TEST_F(WalkTest, NamesTheClientCannotCarryAreLeftOutWithOneWarningEach) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows names are UTF-16 and cannot hold a backslash: these names cannot be "
                  "made here";
#endif
  write("home/good.txt", "g");
  write("home/bad\xFF.txt", "b");      // not UTF-8
  write("home/back\\slash.txt", "s");  // a separator on Windows and on the server
  // A folder left out is never walked, so inside.txt adds no record and no warning.
  mkdir("home/bad\xC3(dir");           // a truncated sequence, as a folder
  write("home/bad\xC3(dir/inside.txt", "i");
  walk();

  const auto warnings = sink_->Warnings();
  // One per bad name: two files and the folder.
  EXPECT_EQ(warnings.size(), 3u);
  for (const auto& w : warnings) {
    EXPECT_NE(w.find("Leaving out a name that cannot be synchronised"), std::string::npos) << w;
  }
  const auto home = item("/home");
  EXPECT_EQ(home.Children.size(), 1u);
  EXPECT_TRUE(home.Children.contains("good.txt"));

  reopenDB();  // every stored record still decodes
  // The root, /home and good.txt.
  EXPECT_EQ(snapshot().size(), 3u);
}

TEST_F(WalkTest, WalkStoppedByItsContextReportsTheStop) {
  write("home/a.txt", "a");
  auto [ctx, stop] = ctx_.WithCancel();
  // Stopped before Walk begins, so the walk must report the cancellation, not success.
  stop();
  auto err = d_->Walk(ctx, pathx_->NewRemotePath("/"));
  EXPECT_TRUE(errorx::Is(err, contextx::ErrCanceled)) << (err ? err.Message() : "no error");
}

TEST_F(WalkTest, DatabaseFailureEndsTheWalkWithItsError) {
  write("home/a.txt", "a");
  // Closed under the handle, so the walk's database calls fail.
  ASSERT_TRUE(db_->Close().has_value());
  auto err = d_->Walk(ctx_, pathx_->NewRemotePath("/"));
  EXPECT_TRUE(err);
  // Reopened so that TearDown's close finds an open database.
  openDB();
}

}  // namespace
}  // namespace discover
