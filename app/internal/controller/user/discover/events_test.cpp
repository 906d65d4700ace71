// File-system events end to end on a manual clock: a scripted watcher feeds events, the real
// database, local listing and disk do the rest, and the folder checks come out of the
// check-changes queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/internal/controller/user/discover/discover.h"
#include "app/internal/db/itemdb/itemdb.h"
#include "tools/testkit/testkit.h"
#include "x/logx/logx.h"

namespace discover {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using treesync::CommitedFlag;
using windowsx::FSEvent;

// Every log entry, with a way to wait until some have been written.
class logWaiter final : public logx::Sink {
 public:
  void Write(logx::Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    changed_.notify_all();
  }
  std::size_t count(std::string_view text) {
    std::lock_guard lock(mu_);
    return countLocked(text);
  }
  // Waits until n entries hold text; false after a generous real-time bound.
  bool waitFor(std::string_view text, std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return countLocked(text) >= n; });
  }

 private:
  std::size_t countLocked(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Events come from the test: a send returns once the component has taken the event.
class scriptedWatcher final : public Watcher {
 public:
  const chanx::Chan<FSEvent>& Events() const override { return events; }
  const chanx::Chan<errorx::Error>& Errors() const override { return errors; }
  errorx::Error Add(std::string_view p) override {
    std::lock_guard lock(mu);
    added.emplace(p);
    return {};
  }
  errorx::Error Remove(std::string_view p) override {
    std::lock_guard lock(mu);
    removed.emplace(p);
    return {};
  }
  errorx::Error Close() override {
    events.Close();
    errors.Close();
    return {};
  }

  explicit scriptedWatcher(std::size_t capacity) : events(chanx::Chan<FSEvent>::Make(capacity)) {}

  chanx::Chan<FSEvent> events;
  chanx::Chan<errorx::Error> errors = chanx::Chan<errorx::Error>::Make(0);
  std::mutex mu;
  std::set<std::string> added;    // guarded by mu
  std::set<std::string> removed;  // guarded by mu
};

// The local listing, except that taking its lock can be made to throw once: a fault inside a
// batch.
class faultyListing final : public localfs::LocalFS {
 public:
  explicit faultyListing(std::shared_ptr<localfs::LocalFS> lfs) : lfs_(std::move(lfs)) {}
  void throwOnce() { throw_ = true; }

  errorx::Result<treesync::LocalItems> GetChildren(const std::string& relativePath) override {
    return lfs_->GetChildren(relativePath);
  }
  errorx::Error Lock(const contextx::Sync& ctx) override {
    if (throw_.exchange(false)) throw std::runtime_error("listing in a bad state");
    return lfs_->Lock(ctx);
  }
  void Unlock() override { lfs_->Unlock(); }

 private:
  std::shared_ptr<localfs::LocalFS> lfs_;
  std::atomic<bool> throw_{false};
};

class EventsTest : public ::testing::Test {
 protected:
  // watcherCapacity: how many changes the watcher holds for the component (the system's holds
  // 50; by default a send waits until the component takes the change).
  explicit EventsTest(std::size_t watcherCapacity = 0) {
    logx::SetLevel(logx::Level::kDebug);
    logx::SetSink(log_);
    auto db = itemdb::NewUserDB("A", tmp_.Join("A"), clockx::Real());
    EXPECT_TRUE(db.has_value()) << db.error().Message();
    db_ = std::move(*db);
    pathx_->SetShell(sh_);
    lfs_ = std::make_shared<faultyListing>(
        localfs::New(real_.Ctx(), {.db = db_.get(), .pathx = pathx_.get(), .sub = "user-1"}));
    auto d = New(ctx(),
                 Options{.db = db_.get(),
                         .pathx = pathx_.get(),
                         .sub = "user-1",
                         .lfs = lfs_,
                         .hydrationChecks = hydration_,
                         .checkChangesQueue = checkChanges_,
                         .sh = sh_,
                         .newWatcher =
                             [this, watcherCapacity]() -> errorx::Result<std::unique_ptr<Watcher>> {
                           auto w = std::make_unique<scriptedWatcher>(watcherCapacity);
                           watcher_ = w.get();
                           return w;
                         }});
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    d_ = std::move(*d);
  }
  ~EventsTest() override {
    manual_.Stop();
    d_.reset();
    real_.Stop();
    EXPECT_TRUE(db_->Close().has_value());
    logx::SetSink(nullptr);
    logx::SetLevel(logx::Level::kInfo);
  }

  const contextx::Sync& ctx() const { return manual_.Ctx(); }
  clockx::ManualClock& clock() { return manual_.Clock(); }
  // The name the system's watcher reports: with the system's own separators.
  std::string local(const std::string& rel) {
    return fs::path(tmp_.Join("drive" + rel)).make_preferred().string();
  }

  void write(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(local(rel)).parent_path());
    std::ofstream(local(rel), std::ios::binary | std::ios::trunc) << data;
  }
  // Records what is on disk, as the session's start does.
  void walkAll() {
    auto err = d_->Walk(ctx(), pathx_->NewRemotePath("/"));
    ASSERT_FALSE(err) << err.Message();
  }
  CommitedFlag commited(const std::string& remote) {
    auto r = db_->GetFileSystemItem(remote);
    EXPECT_TRUE(r.has_value()) << remote;
    return r ? r->Commited : CommitedFlag::CommitedYes;
  }
  void markCommitted(const std::string& remote) {
    ASSERT_TRUE(db_->UpdateFileSystemItem(
        remote, idb::FileSystemItemUpdate{.Commited = CommitedFlag::CommitedYes}));
  }

  // Hands events to the component, and returns once every one of them is in its event queue.
  void send(std::initializer_list<FSEvent> events) {
    for (const FSEvent& e : events) watcher_->events.Send(e);
    // The intake takes one change at a time: once it takes this report too, the queueing of
    // the last event is done. The report itself is only logged.
    watcher_->errors.Send(errorx::New("barrier"));
  }
  FSEvent ev(const std::string& rel, windowsx::NotifyOp op) { return {local(rel), op}; }

  // The next folder put on the check-changes queue, or "" when none comes.
  std::string nextCheck() {
    queuex::ItemPtr<std::string, std::string> item;
    clockx::Timer bound = clockx::Real().NewTimer(10s);
    const int fired =
        chanx::Select({chanx::Recv(checkChanges_->Out(), &item), chanx::Recv(bound.C())});
    bound.Stop();
    return fired == 0 ? item->Value() : "";
  }

  // The folder checks asked for so far have all been taken: a marker added now comes out next.
  bool noMoreChecks() {
    const std::string marker = "<end of checks>";
    EXPECT_TRUE(checkChanges_->Add(real_.Ctx(), queuex::NewStringQueueItem(marker)));
    return nextCheck() == marker;
  }

  // Lets the events sent so far become due and be collected into one batch of n events, then
  // closes the batch and waits until n events were handled.
  void runBatch(std::size_t n) {
    clock().WaitForPending(1);  // the oldest waiting event
    clock().Advance(2s);
    ASSERT_TRUE(log_->waitFor("Event joined the batch", n - 1 + joinedBefore_));
    joinedBefore_ += n - 1;
    clock().WaitForPending(1);  // the batch's own timer
    clock().Advance(2s);
  }

  std::shared_ptr<logWaiter> log_ = std::make_shared<logWaiter>();
  testkit::TempDir tmp_{"events_test"};
  testkit::ManualContext manual_;
  // Everything but the component runs on the real clock, so that only the event queue and the
  // batch set timers on the manual one.
  testkit::RootContext real_;
  std::unique_ptr<idb::DB> db_;
  std::shared_ptr<path::Path> pathx_ =
      path::New("user-1", (fs::create_directories(tmp_ / "drive"), tmp_.Join("drive")));
  std::shared_ptr<shell::Shell> sh_ = shell::New(real_.Ctx(), *pathx_, "user-1", nullptr);
  std::shared_ptr<faultyListing> lfs_;
  std::shared_ptr<StringQueue> hydration_ =
      queuex::NewQueue<std::string, std::string>(real_.Ctx(), {.Delay = 1h});
  std::shared_ptr<StringQueue> checkChanges_ =
      queuex::NewQueue<std::string, std::string>(real_.Ctx());
  scriptedWatcher* watcher_ = nullptr;
  std::unique_ptr<Handle> d_;
  std::size_t joinedBefore_ = 0;
};

TEST_F(EventsTest, FileSavedTwiceWithin2sIsOneWriteInOneBatch) {
  write("/home/docs/a.txt", "v1");
  walkAll();
  markCommitted("/home/docs/a.txt");
  write("/home/docs/a.txt", "version 2");
  send({ev("/home/docs/a.txt", windowsx::Write)});
  clock().WaitForPending(1);
  clock().Advance(1s);
  send({ev("/home/docs/a.txt", windowsx::Write)});  // waits 2 s again, in place of the first
  clock().Advance(1999ms);  // the first save's 2 s are over, but it was replaced
  clock().Advance(1ms);
  clock().WaitForPending(1);  // the batch's timer
  EXPECT_EQ(checkChanges_->Len(), 0u);
  clock().Advance(2s);
  EXPECT_EQ(nextCheck(), "/home/docs");
  EXPECT_EQ(log_->count("WriteEvent"), 1u);
  EXPECT_EQ(commited("/home/docs/a.txt"), CommitedFlag::CommitedNo);
  EXPECT_EQ(checkChanges_->Len(), 0u);
}

TEST_F(EventsTest, DeletedFolderWithContentIsOneCheckOfTheFolder) {
  write("/home/d/a.txt", "a");
  write("/home/d/sub/b.txt", "b");
  write("/home/dx.txt", "x");
  walkAll();
  fs::remove_all(local("/home/d"));
  fs::remove(local("/home/dx.txt"));
  send({ev("/home/d/a.txt", windowsx::Remove), ev("/home/d/sub/b.txt", windowsx::Remove),
        ev("/home/d/sub", windowsx::Remove), ev("/home/dx.txt", windowsx::Remove),
        ev("/home/d", windowsx::Remove)});
  runBatch(5);
  // The removals are noticed by the check of the folder that listed them: /home, once.
  EXPECT_EQ(nextCheck(), "/home");
  EXPECT_TRUE(noMoreChecks());
  // The removal of /home/d covers the removals inside it, not the one of its sibling /home/dx.
  EXPECT_EQ(log_->count("RemoveEvent"), 2u);
  for (const char* p :
       {"/home/d", "/home/d/a.txt", "/home/d/sub", "/home/d/sub/b.txt", "/home/dx.txt"}) {
    EXPECT_EQ(commited(p), CommitedFlag::CommitedAwaitingRemoteDeletion) << p;
  }
  std::lock_guard lock(watcher_->mu);
  EXPECT_TRUE(watcher_->removed.contains(local("/home/d")));
}

TEST_F(EventsTest, NewFileAndNewFolderAreCheckedThroughTheirFolder) {
  write("/home/docs/old.txt", "o");
  walkAll();
  write("/home/docs/new.txt", "n");
  write("/home/docs/sub/inner.txt", "i");
  send({ev("/home/docs/new.txt", windowsx::Create), ev("/home/docs/sub", windowsx::Create)});
  runBatch(2);
  // A check of the new folder alone would compare its content against a folder that the
  // server does not have yet; the check of its parent creates it first and then goes on inside.
  EXPECT_EQ(nextCheck(), "/home/docs");
  EXPECT_TRUE(noMoreChecks());
  EXPECT_EQ(commited("/home/docs/new.txt"), CommitedFlag::CommitedNo);
  EXPECT_EQ(commited("/home/docs/sub"), CommitedFlag::CommitedNo);
  EXPECT_EQ(commited("/home/docs/sub/inner.txt"), CommitedFlag::CommitedNo);
}

// A new folder holding a new folder, reported one event at a time as the watcher sees them: the
// first check asked for is the one of the folder that already existed, which creates the new
// tree from the top; checks of folders inside the tree come only after it.
TEST_F(EventsTest, NewTreeIsCheckedThroughTheFolderThatHoldsIt) {
  write("/home/keep.txt", "k");
  walkAll();
  write("/home/New folder/inner/deep.txt", "deep");
  send({ev("/home/New folder", windowsx::Create), ev("/home/New folder/inner", windowsx::Create),
        ev("/home/New folder/inner/deep.txt", windowsx::Create),
        ev("/home/New folder/inner/deep.txt", windowsx::Write)});
  runBatch(4);
  EXPECT_EQ(nextCheck(), "/home");
  EXPECT_EQ(nextCheck(), "/home/New folder");
  EXPECT_EQ(nextCheck(), "/home/New folder/inner");
  EXPECT_TRUE(noMoreChecks());
  for (const char* p :
       {"/home/New folder", "/home/New folder/inner", "/home/New folder/inner/deep.txt"}) {
    EXPECT_EQ(commited(p), CommitedFlag::CommitedNo) << p;
  }
}

TEST_F(EventsTest, WrittenFolderChecksItselfAndVanishedItemsTheirFolder) {
  write("/home/docs/a.txt", "a");
  walkAll();
  write("/home/docs/b.txt", "b");
  send({ev("/home/docs", windowsx::Write)});
  runBatch(1);
  EXPECT_EQ(nextCheck(), "/home/docs");
  EXPECT_EQ(commited("/home/docs/b.txt"), CommitedFlag::CommitedNo);
  // Reported, but gone before the event was handled: its folder's check tells what became of it.
  send({ev("/home/docs/gone.txt", windowsx::Write), ev("/home/docs/gone", windowsx::Create)});
  runBatch(2);
  EXPECT_EQ(nextCheck(), "/home/docs");
  EXPECT_TRUE(noMoreChecks());
}

TEST_F(EventsTest, DesktopIniUpdatesTheDatabaseButQueuesNothing) {
  write("/home/docs/keep.txt", "k");
  write("/home/other/keep.txt", "k");
  walkAll();
  write("/home/docs/desktop.ini", "[.ShellClassInfo]");
  write("/home/other/new.txt", "n");
  send({ev("/home/docs/desktop.ini", windowsx::Create),
        ev("/home/other/new.txt", windowsx::Create)});
  runBatch(2);
  EXPECT_EQ(nextCheck(), "/home/other");
  EXPECT_EQ(commited("/home/docs/desktop.ini"), CommitedFlag::CommitedNo);
  EXPECT_EQ(checkChanges_->Len(), 0u);
}

TEST_F(EventsTest, EventsWhilePausedAreHandledAfterStart) {
  write("/home/a.txt", "a");
  walkAll();
  ASSERT_FALSE(d_->Pause(ctx()));
  ASSERT_FALSE(d_->Pause(ctx()));  // returns once the worker has taken the first signal
  write("/home/b.txt", "b");
  send({ev("/home/b.txt", windowsx::Create)});
  clock().WaitForPending(1);
  clock().Advance(2s);
  EXPECT_EQ(clock().Pending(), 0u);  // due, but no batch starts while paused
  EXPECT_EQ(log_->count("CreateEvent"), 0u);
  ASSERT_FALSE(d_->Start(ctx()));
  ASSERT_FALSE(d_->Start(ctx()));  // the second pause signal may be taken first
  clock().WaitForPending(1);
  clock().Advance(2s);
  EXPECT_EQ(nextCheck(), "/home");
  EXPECT_EQ(commited("/home/b.txt"), CommitedFlag::CommitedNo);
}

TEST_F(EventsTest, EventsOnTheStorageFolderOrOutsideItAreIgnored) {
  write("/home/a.txt", "a");
  walkAll();
  send({{tmp_.Join("drive"), windowsx::Write},
        {tmp_.Join("elsewhere/x.txt"), windowsx::Create},
        ev("/home/a.txt", windowsx::Write)});
  runBatch(3);
  EXPECT_EQ(nextCheck(), "/home");
  EXPECT_EQ(log_->count("Ignoring event outside the synchronised tree"), 2u);
  EXPECT_EQ(checkChanges_->Len(), 0u);
}

TEST_F(EventsTest, RemovalOfAnItemThatIsBackIsLeftAlone) {
  write("/home/a.txt", "a");
  walkAll();
  markCommitted("/home/a.txt");
  send({ev("/home/a.txt", windowsx::Remove)});  // deleted and created again meanwhile
  runBatch(1);
  EXPECT_EQ(nextCheck(), "/home");
  EXPECT_TRUE(noMoreChecks());
  EXPECT_EQ(commited("/home/a.txt"), CommitedFlag::CommitedYes);
  std::lock_guard lock(watcher_->mu);
  EXPECT_TRUE(watcher_->removed.empty());
}

TEST_F(EventsTest, RenameChecksTheOldParentOnly) {
  write("/home/docs/keep.txt", "k");
  write("/home/other/new.txt", "n");
  walkAll();
  send({ev("/home/docs/old.txt", windowsx::Rename), ev("/home/other/new.txt", windowsx::Create)});
  runBatch(2);
  const std::set<std::string> checks{nextCheck(), nextCheck()};
  EXPECT_EQ(checks, (std::set<std::string>{"/home/docs", "/home/other"}));
  EXPECT_EQ(log_->count("CreateEvent"), 1u);
  EXPECT_EQ(log_->count("WriteEvent") + log_->count("RemoveEvent"), 0u);
}

// A file never sent that is renamed before its upload has left its old name like a deleted
// file (its upload would otherwise be tried for ever on a file that is gone). What the server
// has, or what is back at its name, is left alone: renames of those are carried over by the
// rename callback.
TEST_F(EventsTest, NewFileRenamedAwayBeforeItsUploadAwaitsDeletion) {
  write("/home/docs/new.txt", "n");
  write("/home/docs/back.txt", "b");
  write("/home/docs/sent.txt", "s");
  write("/home/docs/sub/inner.txt", "i");
  walkAll();
  markCommitted("/home/docs/sent.txt");
  for (const char* p : {"/home/docs/new.txt", "/home/docs/sent.txt", "/home/docs/sub"}) {
    fs::remove_all(local(p));
  }
  send({ev("/home/docs/new.txt", windowsx::Rename), ev("/home/docs/back.txt", windowsx::Rename),
        ev("/home/docs/sent.txt", windowsx::Rename), ev("/home/docs/sub", windowsx::Rename),
        ev("/home/docs/moved.txt", windowsx::Rename)});
  runBatch(5);
  EXPECT_EQ(nextCheck(), "/home/docs");
  EXPECT_TRUE(noMoreChecks());
  EXPECT_EQ(commited("/home/docs/new.txt"), CommitedFlag::CommitedAwaitingRemoteDeletion);
  EXPECT_EQ(commited("/home/docs/back.txt"), CommitedFlag::CommitedNo);
  EXPECT_EQ(commited("/home/docs/sent.txt"), CommitedFlag::CommitedYes);
  EXPECT_EQ(commited("/home/docs/sub"), CommitedFlag::CommitedNo);
  EXPECT_EQ(commited("/home/docs/sub/inner.txt"), CommitedFlag::CommitedNo);
  EXPECT_EQ(log_->count("RenameEvent"), 5u);
  EXPECT_EQ(log_->count("Error marking as awaiting remote deletion"), 0u);
}

// The rename-completion callback pauses event handling while it carries a rename over. A pause
// asked for while a batch is being collected holds that batch until the start: otherwise the
// batch could handle the rename's old name before the rename has moved its record.
TEST_F(EventsTest, PauseWhileABatchCollectsHoldsTheBatchUntilStart) {
  write("/home/a.txt", "a");
  walkAll();
  write("/home/b.txt", "b");
  send({ev("/home/b.txt", windowsx::Create)});
  clock().WaitForPending(1);
  clock().Advance(2s);        // due: a batch starts with it
  clock().WaitForPending(1);  // the batch's timer
  ASSERT_FALSE(d_->Pause(ctx()));
  clock().Advance(2s);  // the batch closes
  ASSERT_TRUE(log_->waitFor("Batch waits while event handling is paused", 1));
  EXPECT_EQ(log_->count("CreateEvent"), 0u);
  EXPECT_EQ(checkChanges_->Len(), 0u);
  ASSERT_FALSE(d_->Start(ctx()));
  EXPECT_EQ(nextCheck(), "/home");
  EXPECT_TRUE(noMoreChecks());
  EXPECT_EQ(commited("/home/b.txt"), CommitedFlag::CommitedNo);
}

TEST_F(EventsTest, ManyEventsInOneFolderQueueOneCheckAfterTheBatch) {
  write("/home/docs/keep.txt", "k");
  walkAll();
  for (const char* name : {"/home/docs/1.txt", "/home/docs/2.txt", "/home/docs/3.txt"}) {
    write(name, "n");
  }
  send({ev("/home/docs/1.txt", windowsx::Create), ev("/home/docs/2.txt", windowsx::Create),
        ev("/home/docs/3.txt", windowsx::Create), ev("/home/docs/1.txt", windowsx::Write)});
  runBatch(4);
  EXPECT_EQ(nextCheck(), "/home/docs");
  // Queued once all four were handled: every file is recorded by the time the check comes.
  for (const char* name : {"/home/docs/1.txt", "/home/docs/2.txt", "/home/docs/3.txt"}) {
    EXPECT_EQ(commited(name), CommitedFlag::CommitedNo) << name;
  }
  EXPECT_EQ(checkChanges_->Len(), 0u);
}

TEST_F(EventsTest, FaultInABatchRestartsTheWorker) {
  write("/home/keep.txt", "k");
  walkAll();
  write("/home/lost.txt", "l");
  lfs_->throwOnce();
  send({ev("/home/lost.txt", windowsx::Create)});
  runBatch(1);
  ASSERT_TRUE(log_->waitFor("Fs event worker crashed! Restarting", 1));
  EXPECT_EQ(log_->count(R"("error":"listing in a bad state")"), 1u);
  // The worker takes the next batch as before.
  write("/home/next.txt", "n");
  send({ev("/home/next.txt", windowsx::Create)});
  runBatch(1);
  EXPECT_EQ(nextCheck(), "/home");
  EXPECT_EQ(commited("/home/next.txt"), CommitedFlag::CommitedNo);
}

TEST_F(EventsTest, EndOfTheSessionClosesTheWatcherAndStopsTheTasks) {
  ASSERT_TRUE(log_->waitFor("Starting fs watcher", 1));
  manual_.Stop();  // returns once every task of the component has ended
  EXPECT_EQ(log_->count("Stopping fs watcher"), 1u);
  EXPECT_FALSE(watcher_->events.Recv().has_value());  // closed
  std::lock_guard lock(watcher_->mu);
  EXPECT_TRUE(watcher_->added.contains(tmp_.Join("drive")));
}

// The watcher holds many changes, as the system's does while the component is busy.
class EventsBurstTest : public EventsTest {
 protected:
  EventsBurstTest() : EventsTest(512) {}
};

TEST_F(EventsBurstTest, EveryChangeOfABurstReachesTheDatabaseAndAnEditAmongThemToo) {
  write("/home/docs/keep.txt", "k");
  fs::create_directories(local("/home/burst"));
  walkAll();
  markCommitted("/home/docs/keep.txt");
  // More new files than the intake takes from the watcher in one go, then another program's
  // edit of a file the server has.
  constexpr int kNew = 300;
  std::vector<FSEvent> burst;
  for (int i = 0; i < kNew; ++i) {
    const std::string name = "/home/burst/" + std::to_string(i) + ".txt";
    write(name, "n");
    burst.push_back(ev(name, windowsx::Create));
  }
  write("/home/docs/keep.txt", "edited by another program");
  burst.push_back(ev("/home/docs/keep.txt", windowsx::Write));
  // All of them wait in the watcher before the component takes the first.
  for (const FSEvent& e : burst) watcher_->events.Send(e);
  // Changes are taken before problems, so once this report is taken every change is queued.
  watcher_->errors.Send(errorx::New("barrier"));
  runBatch(burst.size());

  std::set<std::string> checks{nextCheck(), nextCheck()};
  EXPECT_EQ(checks, (std::set<std::string>{"/home/burst", "/home/docs"}));
  for (int i = 0; i < kNew; ++i) {
    const std::string name = "/home/burst/" + std::to_string(i) + ".txt";
    EXPECT_EQ(commited(name), CommitedFlag::CommitedNo) << name;
  }
  EXPECT_EQ(commited("/home/docs/keep.txt"), CommitedFlag::CommitedNo);
}

}  // namespace
}  // namespace discover
