// The worker pools with stand-ins for the stages they drive: faults in one piece of work, the
// rules for settling hydration paths, the retry delay, and clean stops.
#include "app/internal/controller/user/workers/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/internal/controller/user/log_capture_test.h"
#include "app/internal/db/itemdb/itemdb.h"
#include "tools/testkit/testkit.h"
#include "x/chanx/chanx.h"

namespace workers {
namespace {

using namespace std::chrono_literals;
using treesync::CommitedFlag;
using treesync::Decision;

// Recurses with a 4 KiB frame, as a re-check recurses per level of a deep folder tree; the
// array keeps the frames from being merged.
[[gnu::noinline]] int deepRecursion(int n, volatile char* prev) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(n);
  frame[4095] = prev ? prev[0] : 0;
  if (n == 0) return 1;
  return deepRecursion(n - 1, frame) + frame[4095] * 0;
}

// Behaviour of a stand-in by path: "/boom*" throws an exception, "/raw*" throws an int,
// "/block*" waits until released (or the worker's context ends), "/hold*" likewise until a
// hold is let go, "/deep*" uses 16 MiB of stack (twice a Linux thread's default, sixteen times
// a Windows thread's), anything else returns.
struct behaviour {
  chanx::Chan<std::string> calls = chanx::Chan<std::string>::Make(1024);
  chanx::Chan<chanx::Unit> release = chanx::Chan<chanx::Unit>::Make(1024);
  chanx::Chan<chanx::Unit> letGo = chanx::Chan<chanx::Unit>::Make(1024);

  void run(const contextx::Sync* ctx, const std::string& p) {
    if (p.starts_with("/deep")) (void)deepRecursion(4096, nullptr);
    calls.Send(p);
    if (p.starts_with("/boom")) throw std::runtime_error("injected fault");
    if (p.starts_with("/raw")) throw 42;
    for (const auto& [prefix, signal] : {std::pair{"/block", release}, std::pair{"/hold", letGo}}) {
      if (!p.starts_with(prefix)) continue;
      if (ctx != nullptr) {
        chanx::Select({chanx::Recv(signal), chanx::Recv(ctx->Done())});
      } else {
        signal.Recv();
      }
    }
  }
};

class fakeDecisions final : public decision::Handle {
 public:
  void HandleDecision(const contextx::Sync&, const Decision& d) override {
    dispatched.Send(d.RelativePath);
  }
  void HandleDecisionNotUpload(const contextx::Sync& ctx,
                               const decision::DecisionItem& item) override {
    b.run(&ctx, item->Value().RelativePath);
  }
  void HandleDecisionUploadLocal(const contextx::Sync& ctx,
                                 const decision::DecisionItem& item) override {
    b.run(&ctx, item->Value().RelativePath);
  }
  errorx::Error CreatePlaceholder(const path::RemotePath&, const api::FolderChild&) override {
    return {};
  }

  behaviour b;
  chanx::Chan<std::string> dispatched = chanx::Chan<std::string>::Make(1024);
};

decision::DecisionItem item(const std::string& p) {
  Decision d;
  d.RelativePath = p;
  d.Flag = treesync::DecisionFlag::DecisionDownloadRemote;
  return *queuex::NewUniqueQueueItem(d);
}

// Receives n values from c and returns them.
std::vector<std::string> take(const chanx::Chan<std::string>& c, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(*c.Recv());
  return out;
}

// The next value of c, or nothing when none arrives within a generous real-time wait (a fault
// then fails the test instead of hanging it).
template <class T>
std::optional<T> within(const chanx::Chan<T>& c, clockx::Duration d = 10s) {
  clockx::Timer t = clockx::Real().NewTimer(d);
  T v{};
  if (chanx::Select({chanx::Recv(c, &v), chanx::Recv(t.C())}) == 1) return std::nullopt;
  return v;
}

// True when nothing arrives on c within a short real-time wait: used only where the fault
// would be something happening, never to wait for something that must happen.
template <class T>
bool nothingWithin(const chanx::Chan<T>& c, clockx::Duration d = 200ms) {
  clockx::Timer t = clockx::Real().NewTimer(d);
  return chanx::Select({chanx::Recv(c), chanx::Recv(t.C())}) == 1;
}

struct poolCase {
  const char* name;
  int size;
  bool upload;
  const char* crashed;
};

class DecisionPoolTest : public ::testing::TestWithParam<poolCase> {};

TEST_P(DecisionPoolTest, AFaultKeepsEveryWorkerAndTheStopWaits) {
  const poolCase& c = GetParam();
  user::scopedCapture logs;
  testkit::RootContext root;
  auto [session, stopSession] = root.Ctx().WithCancel();
  auto dh = std::make_shared<fakeDecisions>();
  auto queue = queuex::NewQueue<std::string, Decision>(root.Ctx());
  if (c.upload) {
    ASSERT_FALSE(NewUploadWorker(session, dh, queue, "u1"));
  } else {
    auto tree = decision_storage::New(root.Ctx(), "u1");
    ASSERT_FALSE(NewDecisionWorkers(session, tree, queue, dh, "u1"));
  }

  ASSERT_TRUE(queue->Add(root.Ctx(), item("/boom")));
  ASSERT_TRUE(queue->Add(root.Ctx(), item("/raw")));
  take(dh->b.calls, 2);
  // Every worker is still there: as many items as workers run at once.
  for (int i = 0; i < c.size; ++i) {
    ASSERT_TRUE(queue->Add(root.Ctx(), item("/block/" + std::to_string(i))));
  }
  take(dh->b.calls, c.size);
  EXPECT_EQ((*logs).containing(c.crashed).size(), 2u);

  // The stop cancels the items under way and returns once they have ended.
  stopSession();
  EXPECT_EQ(
      (*logs).containing(c.upload ? "Stopping upload workers" : "Stopping decision workers").size(),
      1u);
}

INSTANTIATE_TEST_SUITE_P(Pools, DecisionPoolTest,
                         ::testing::Values(poolCase{"Decisions", 80, false,
                                                    "Decision worker crashed! Restarting"},
                                           poolCase{"Uploads", 20, true, "Upload worker"}),
                         [](const auto& param) { return std::string(param.param.name); });

// A tree whose GetNext is counted and can fault once.
class countingTree final : public decision_storage::Handle {
 public:
  errorx::Error Add(const contextx::Sync&, const Decision&) override { return {}; }
  void DebugPrintTree(std::ostream&) const override {}
  errorx::Error Failed(const contextx::Sync&, const Decision&) override { return {}; }
  errorx::Result<Decision> GetNext(const contextx::Sync&) override {
    calls.Send({});
    if (faultNext.exchange(false)) throw std::runtime_error("tree fault");
    return errorx::Fail(decision_storage::ErrNoNextDecision);
  }
  std::int64_t Length() const override { return 0; }
  const chanx::Chan<chanx::Unit>& NewItem() const override { return newItem; }
  errorx::Error Succeed(const contextx::Sync&, const Decision&) override { return {}; }

  std::atomic<bool> faultNext{false};
  chanx::Chan<chanx::Unit> calls = chanx::Chan<chanx::Unit>::Make(64);
  chanx::Chan<chanx::Unit> newItem = chanx::Chan<chanx::Unit>::Make(1);
};

TEST(DecisionPoolStackTest, AWorkerHasTheStackOfTheDeepestFolderCheck) {
  testkit::RootContext root;
  auto dh = std::make_shared<fakeDecisions>();
  auto queue = queuex::NewQueue<std::string, Decision>(root.Ctx());
  auto tree = decision_storage::New(root.Ctx(), "u1");
  ASSERT_FALSE(NewDecisionWorkers(root.Ctx(), tree, queue, dh, "u1"));
  ASSERT_TRUE(queue->Add(root.Ctx(), item("/deep/a")));
  EXPECT_EQ(*dh->b.calls.Recv(), "/deep/a");
}

TEST(DecisionWatcherTest, AnEmptyTreeIsAskedOnceASecondAndAFaultDoesNotStopIt) {
  user::scopedCapture logs;
  testkit::ManualContext root;
  auto tree = std::make_shared<countingTree>();
  auto dh = std::make_shared<fakeDecisions>();
  auto queue = queuex::NewQueue<std::string, Decision>(root.Ctx());
  const std::size_t before = root.Clock().Pending();
  ASSERT_FALSE(NewDecisionWorkers(root.Ctx(), tree, queue, dh, "u1"));
  root.Clock().WaitForPending(before + 1);  // the watcher's ticker

  root.Clock().Advance(1s);
  tree->calls.Recv();
  tree->faultNext = true;
  root.Clock().Advance(1s);
  tree->calls.Recv();  // faults
  root.Clock().Advance(1s);
  tree->calls.Recv();  // the restarted watcher asks again
  EXPECT_EQ((*logs).containing("Decision watcher crashed! Restarting").size(), 1u);
  EXPECT_GE((*logs).containing("Error getting next decision").size(), 1u);
  EXPECT_TRUE(nothingWithin(tree->calls));  // nothing between ticks
  root.Stop();
  EXPECT_EQ((*logs).containing("Stopping decision watcher").size(), 1u);
}

TEST(DecisionWatcherTest, DispatchesEverythingTheTreeHandsOutOnItsSignal) {
  testkit::ManualContext root;
  auto tree = decision_storage::New(root.Ctx(), "u1");
  auto dh = std::make_shared<fakeDecisions>();
  auto queue = queuex::NewQueue<std::string, Decision>(root.Ctx());
  ASSERT_FALSE(NewDecisionWorkers(root.Ctx(), tree, queue, dh, "u1"));
  for (const char* p : {"/home/a", "/home/b", "/shares/c"}) {
    Decision d;
    d.RelativePath = p;
    d.Flag = treesync::DecisionFlag::DecisionDownloadRemote;
    ASSERT_FALSE(tree->Add(root.Ctx(), d));
  }
  // No tick: the tree's signal alone hands out all three.
  auto got = take(dh->dispatched, 3);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"/home/a", "/home/b", "/shares/c"}));
}

// A hydration service whose answers are set per path.
class fakeHydration final : public hydration::Handle {
 public:
  // The answer is read before the call is reported, so a test that changes it after seeing
  // the call changes the next call's answer only.
  bool CheckHydration(const path::RemotePath& p) override {
    bool answer = false;
    {
      std::lock_guard lock(mu);
      answer = answers[p.String()];
    }
    b.run(nullptr, p.String());
    return answer;
  }
  errorx::Error IsTreeHydrated(const path::RemotePath&) override { return {}; }

  behaviour b;
  std::mutex mu;
  std::map<std::string, bool> answers;  // guarded by mu; false when absent
};

class HydrationPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = itemdb::NewUserDB("u1", dir.Join("u1"));
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    db = std::move(*opened);
    for (const char* folder : {"/home", "/boom", "/raw", "/block", "/hold"}) {
      model::FileSystemItem f;
      f.Dir = true;
      f.Name = std::string(folder).substr(1);
      ASSERT_TRUE(db->CreateFileSystemItem(folder, f));
    }
    queue = queuex::NewQueue<std::string, std::string>(root.Ctx(), {.Delay = queueDelay});
    ASSERT_FALSE(NewHydrationWorker(root.Ctx(), h, queue, path::New("u1", dir.Join("sync")),
                                    db.get(), "u1"));
  }

  void TearDown() override {
    h->b.release.Close();
    h->b.letGo.Close();
    root.Stop();
  }

  void record(const std::string& p, CommitedFlag commited) {
    model::FileSystemItem f;
    f.Name = p.substr(p.rfind('/') + 1);
    f.Commited = commited;
    ASSERT_TRUE(db->CreateFileSystemItem(p, f));
  }

  // A committed item whose check settles it.
  void settles(const std::string& p) {
    record(p, CommitedFlag::CommitedYes);
    std::lock_guard lock(h->mu);
    h->answers[p] = true;
  }

  void add(const std::string& p) {
    ASSERT_TRUE(queue->Add(root.Ctx(), queuex::NewStringQueueItem(p)));
  }

  // Set before SetUp: the hydration queue's delay (none, so that adds are due at once).
  clockx::Duration queueDelay{};
  testkit::TempDir dir{"workers"};
  testkit::ManualContext root;
  std::unique_ptr<idb::DB> db;
  std::shared_ptr<fakeHydration> h = std::make_shared<fakeHydration>();
  std::shared_ptr<StringQueue> queue;
};

TEST_F(HydrationPoolTest, OnlyCommittedItemsAreCheckedAndUnsettledOnesComeBackAfter10s) {
  record("/home/new.bin", CommitedFlag::CommitedNo);
  record("/home/gone.bin", CommitedFlag::CommitedAwaitingRemoteDeletion);
  record("/home/kept.bin", CommitedFlag::CommitedYes);
  const std::size_t before = root.Clock().Pending();
  for (const char* p : {"/home/new.bin", "/home/gone.bin", "/home/unknown.bin", "/home/kept.bin"}) {
    add(p);
  }
  EXPECT_EQ(*h->b.calls.Recv(), "/home/kept.bin");
  root.Clock().WaitForPending(before + 1);  // kept.bin waits in the retry queue
  root.Clock().Advance(9s);
  EXPECT_FALSE(h->b.calls.TryRecv().has_value());
  root.Clock().Advance(1s);
  EXPECT_EQ(*h->b.calls.Recv(), "/home/kept.bin");

  // Once settled it does not come back.
  {
    std::lock_guard lock(h->mu);
    h->answers["/home/kept.bin"] = true;
  }
  root.Clock().WaitForPending(before + 1);
  root.Clock().Advance(10s);
  EXPECT_EQ(*h->b.calls.Recv(), "/home/kept.bin");
  root.Clock().Advance(10s);
  root.Stop();  // waits for the workers
  EXPECT_FALSE(h->b.calls.TryRecv().has_value());
}

TEST_F(HydrationPoolTest, APathUnderCheckIsSkippedWithoutRetry) {
  // Three of the four workers are held in checks, so the one left takes every later delivery
  // in order: its check of after.bin shows it has already dealt with the second delivery.
  const std::vector<std::string> held = {"/block/slow.bin", "/block/held-1", "/block/held-2"};
  for (const std::string& p : held) {
    record(p, CommitedFlag::CommitedYes);
    std::lock_guard lock(h->mu);
    h->answers[p] = true;
  }
  record("/home/after.bin", CommitedFlag::CommitedYes);
  {
    std::lock_guard lock(h->mu);
    h->answers["/home/after.bin"] = true;
  }
  for (const std::string& p : held) add(p);
  std::set<std::string> started;
  for (std::size_t i = 0; i < held.size(); ++i) started.insert(*h->b.calls.Recv());
  EXPECT_EQ(started, std::set<std::string>(held.begin(), held.end()));
  add("/block/slow.bin");  // taken by the free worker while the first check runs
  add("/home/after.bin");
  EXPECT_EQ(*h->b.calls.Recv(), "/home/after.bin");
  // One release more than checks held: a check wrongly retried then ends and shows as a call,
  // instead of holding the stop.
  for (std::size_t i = 0; i <= held.size(); ++i) h->b.release.Send({});
  root.Clock().Advance(10s);
  root.Stop();
  EXPECT_FALSE(h->b.calls.TryRecv().has_value());
}

TEST_F(HydrationPoolTest, FaultsKeepAllFourWorkers) {
  user::scopedCapture logs;
  record("/boom/a.bin", CommitedFlag::CommitedYes);
  record("/raw/a.bin", CommitedFlag::CommitedYes);
  add("/boom/a.bin");
  add("/raw/a.bin");
  take(h->b.calls, 2);
  for (int i = 0; i < 4; ++i) {
    record("/block/" + std::to_string(i), CommitedFlag::CommitedYes);
    add("/block/" + std::to_string(i));
  }
  take(h->b.calls, 4);  // four checks under way at once
  EXPECT_EQ((*logs).containing("Hydration worker crashed! Restarting").size(), 1u);
  EXPECT_EQ((*logs).containing("Hydration worker! Restarting").size(), 1u);
}

TEST_F(HydrationPoolTest, TheStopWaitsForTheCheckUnderWay) {
  record("/block/slow.bin", CommitedFlag::CommitedYes);
  add("/block/slow.bin");
  h->b.calls.Recv();
  auto stopped = chanx::Chan<chanx::Unit>::Make(1);
  std::thread stopper([&] {
    root.Stop();
    stopped.Send({});
  });
  EXPECT_TRUE(nothingWithin(stopped));
  h->b.release.Send({});
  stopped.Recv();
  stopper.join();
}

TEST_F(HydrationPoolTest, AClosedDatabaseLeavesThePathForLaterWithoutAnError) {
  user::scopedCapture logs;
  record("/home/kept.bin", CommitedFlag::CommitedYes);
  ASSERT_TRUE(db->Close());
  const std::size_t before = root.Clock().Pending();
  add("/home/kept.bin");
  root.Clock().WaitForPending(before + 1);  // back in the retry queue
  EXPECT_TRUE((*logs).containing("Error getting db status").empty());
  EXPECT_FALSE(h->b.calls.TryRecv().has_value());
}

// The hydration queue with its delay in the session.
class HydrationRunTest : public HydrationPoolTest {
 protected:
  HydrationRunTest() { queueDelay = 4s; }
};

TEST_F(HydrationRunTest, PathsFallingDueTogetherAreCheckedInOneRunButNoneLongBeforeItsTime) {
  for (const char* p : {"/home/a", "/home/b", "/home/c"}) settles(p);
  add("/home/a");
  root.Clock().Advance(150ms);
  add("/home/b");  // due 150 ms after a: within the run's reach
  root.Clock().Advance(100ms);
  add("/home/c");                // due 250 ms after a: beyond it
  root.Clock().Advance(3750ms);  // a is due
  std::set<std::string> checked;
  for (int i = 0; i < 2; ++i) {
    auto p = within(h->b.calls);
    ASSERT_TRUE(p.has_value()) << "b is not checked with a";
    checked.insert(*p);
  }
  EXPECT_EQ(checked, (std::set<std::string>{"/home/a", "/home/b"}));
  EXPECT_TRUE(nothingWithin(h->b.calls)) << "c is checked 250 ms before its time";
  root.Clock().Advance(250ms);
  EXPECT_EQ(within(h->b.calls), "/home/c");
}

TEST_F(HydrationRunTest, ASlowCheckHandsTheRestOfItsRunToTheOtherWorkers) {
  // Three workers are held, one after the other (each alone in its run).
  for (const char* p : {"/hold/1", "/hold/2", "/hold/3"}) {
    settles(p);
    add(p);
    root.Clock().Advance(300ms);
  }
  root.Clock().Advance(3100ms);  // the first hold is due
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(within(h->b.calls).has_value());
    root.Clock().Advance(300ms);
  }
  // The one free worker takes all four in one run; y is slow.
  for (const char* p : {"/home/x", "/block/y", "/block/w", "/home/z"}) {
    settles(p);
    add(p);
  }
  root.Clock().Advance(4s);
  EXPECT_EQ(within(h->b.calls), "/home/x");
  EXPECT_EQ(within(h->b.calls), "/block/y");
  root.Clock().Advance(1s);  // y took long
  h->b.release.Send({});
  h->b.letGo.Send({});  // a worker is free again
  // w and z went to the other workers: z does not wait for w, which blocks again.
  std::set<std::string> checked;
  for (int i = 0; i < 2; ++i) {
    auto p = within(h->b.calls);
    ASSERT_TRUE(p.has_value()) << "z waits behind w";
    checked.insert(*p);
  }
  EXPECT_EQ(checked, (std::set<std::string>{"/block/w", "/home/z"}));
}

}  // namespace
}  // namespace workers
