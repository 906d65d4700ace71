// The main loop on a manual clock: retry timing of the initial synchronisation, the folder
// checks with their re-queue on errors, silence on cancellation, and the restart after a fault.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "app/internal/controller/user/log_capture_test.h"
#include "app/internal/controller/user/user.h"

namespace user {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using Step = std::function<errorx::Error()>;

// What the walk and the engine do, scripted per call, and the order in which they were called
// ("walk /", "initial", "check /home/a").
class script {
 public:
  // Queues outcomes for the next calls of `what`; calls beyond the script succeed.
  void on(const std::string& what, std::vector<Step> steps) {
    std::lock_guard lock(mu_);
    for (auto& s : steps) steps_[what].push_back(std::move(s));
  }

  errorx::Error call(const std::string& what) {
    Step step;
    {
      std::lock_guard lock(mu_);
      auto& queued = steps_[what];
      if (!queued.empty()) {
        step = std::move(queued.front());
        queued.pop_front();
      }
    }
    calls_.Send(what);
    return step ? step() : errorx::Error{};
  }

  // The next call made, or "" when none came within a generous real-time bound.
  std::string next() {
    std::string what;
    clockx::Timer bound = clockx::Real().NewTimer(10s);
    const int fired = chanx::Select({chanx::Recv(calls_, &what), chanx::Recv(bound.C())});
    bound.Stop();
    return fired == 0 ? what : "";
  }
  bool idle() { return !calls_.TryRecv(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<Step>> steps_;  // guarded by mu_
  chanx::Chan<std::string> calls_ = chanx::Chan<std::string>::Make(256);
};

class scriptedEngine final : public treesync::Provider {
 public:
  explicit scriptedEngine(script& s) : s_(s) {}
  errorx::Error CheckChanges(const contextx::Sync&, const std::string& path) override {
    return s_.call("check " + path);
  }
  errorx::Result<bool> CheckDecision(const contextx::Sync&, const treesync::Decision&) override {
    return false;
  }
  errorx::Error DoInitialSync(const contextx::Sync&) override { return s_.call("initial"); }

 private:
  script& s_;
};

Step fail(const char* text) {
  return [text] { return errorx::New(text); };
}

class MainLoopTest : public ::testing::Test {
 protected:
  MainLoopTest() { h.SetSync(std::make_shared<scriptedEngine>(calls)); }
  ~MainLoopTest() override { stop(); }

  // Runs the session's main task as its assembly does: cycles until one ends normally.
  void startMainTask() {
    ASSERT_FALSE(contextx::Go(ctx, [this] {
      while (h.loopMainWithFail()) {
      }
    }));
  }
  void enqueue(std::string folder) {
    ASSERT_TRUE(checkChanges->Add(ctx, queuex::NewStringQueueItem(std::move(folder))));
  }
  // Lets the first attempt of the initial synchronisation run and succeed.
  void passInitialSync() {
    clock.WaitForPending(1);
    clock.Advance(1ms);
    ASSERT_EQ(calls.next(), "walk /");
    ASSERT_EQ(calls.next(), "initial");
  }

  scopedCapture log;
  script calls;
  clockx::ManualClock clock;
  std::pair<contextx::Sync, contextx::StopFunc> root = contextx::New(clock);
  contextx::Sync ctx = root.first;
  contextx::StopFunc stop = root.second;
  std::shared_ptr<StringQueue> checkChanges = queuex::NewQueue<std::string, std::string>(ctx);
  handle h{
      {.ctx = ctx,
       .info = {.authId = "acct-1"},
       .path = path::New("acct-1", "/drive/acct-1", filepathx::Style::kSlash),
       .walk = [this](const contextx::Sync&,
                      const std::string& p) { return calls.call("walk " + p); },
       .q = {.checkChanges = checkChanges, .decisionTree = decision_storage::New(ctx, "acct-1")}}};
};

TEST_F(MainLoopTest, InitialSyncStartsAfter1msThenRetriesEvery10s) {
  calls.on("walk /", {fail("disk gone")});
  calls.on("initial", {fail("server down")});
  startMainTask();
  clock.WaitForPending(1);
  clock.Advance(999us);
  EXPECT_TRUE(calls.idle());
  clock.Advance(1us);
  EXPECT_EQ(calls.next(), "walk /");  // the walk fails: no engine run
  clock.WaitForPending(1);
  clock.Advance(9999ms);
  EXPECT_TRUE(calls.idle());
  clock.Advance(1ms);
  EXPECT_EQ(calls.next(), "walk /");
  EXPECT_EQ(calls.next(), "initial");  // fails too
  clock.WaitForPending(1);
  clock.Advance(10s);
  EXPECT_EQ(calls.next(), "walk /");
  EXPECT_EQ(calls.next(), "initial");
  enqueue("/home/a");
  EXPECT_EQ(calls.next(), "check /home/a");
  stop();
  EXPECT_EQ(log->containing("Error performing the initial sync waiting 10 secons").size(), 2u);
  const auto errors = log->containing("Error initSync");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], HasSubstr(R"("error":"disk gone")"));
  EXPECT_THAT(errors[1], HasSubstr(R"("error":"server down")"));
  EXPECT_EQ(log->containing("Initial sync done").size(), 1u);
  EXPECT_EQ(log->containing("Stopping watching user").size(), 1u);
}

TEST_F(MainLoopTest, FailedCheckIsQueuedAgainAndCancellationIsSilent) {
  calls.on("check /home/a", {fail("listing failed")});
  calls.on("check /home/b", {[] { return contextx::ErrCanceled; }});
  startMainTask();
  passInitialSync();
  enqueue("/home/a");
  EXPECT_EQ(calls.next(), "check /home/a");
  EXPECT_EQ(calls.next(), "check /home/a");  // again, without any delay
  enqueue("/home/b");
  EXPECT_EQ(calls.next(), "check /home/b");
  enqueue("/home/c");
  EXPECT_EQ(calls.next(), "check /home/c");  // /home/b was not queued again
  stop();
  const auto errors = log->containing("Error checking changes");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr(R"("relative_path":"/home/a","error":"listing failed")"));
  EXPECT_TRUE(log->containing("Error reinjecting").empty());
}

TEST_F(MainLoopTest, FaultInACheckRestartsTheCycleAndKeepsWaitingFolders) {
  calls.on("check /home/boom", {[]() -> errorx::Error { throw std::runtime_error("bad state"); }});
  startMainTask();
  passInitialSync();
  enqueue("/home/boom");
  EXPECT_EQ(calls.next(), "check /home/boom");
  enqueue("/home/after");
  passInitialSync();  // the cycle starts again from the initial synchronisation
  EXPECT_EQ(calls.next(), "check /home/after");
  stop();
  const auto crashes = log->containing("User watcher crashed! Restarting");
  ASSERT_EQ(crashes.size(), 1u);
  EXPECT_THAT(crashes[0], HasSubstr(R"("recover":"bad state")"));
  EXPECT_THAT(crashes[0], HasSubstr(R"("stacktrace":")"));
  EXPECT_EQ(log->containing("Stopping watching user").size(), 1u);
}

TEST_F(MainLoopTest, StoppingWhileTheInitialSyncFailsEndsTheMainTask) {
  calls.on("walk /", {fail("a"), fail("b"), fail("c")});
  startMainTask();
  clock.WaitForPending(1);
  clock.Advance(1ms);
  EXPECT_EQ(calls.next(), "walk /");
  clock.WaitForPending(1);  // waiting 10 s for the next attempt
  stop();                   // returns once the main task has ended
  EXPECT_TRUE(calls.idle());
  EXPECT_EQ(log->containing("Stopping watching user").size(), 1u);
  EXPECT_TRUE(log->containing("crashed").empty());
}

TEST_F(MainLoopTest, ActivityShowsChecksAndTheInitialSyncOfTheCurrentCycle) {
  // Each step records what the session reported while it ran.
  std::vector<handle::Activity> seen;
  auto record = [&] {
    seen.push_back(h.GetActivity());
    return errorx::Error{};
  };
  calls.on("initial", {record, record});
  calls.on("check /home/a", {record});
  calls.on("check /home/boom", {[]() -> errorx::Error { throw std::runtime_error("bad"); }});
  calls.on("walk /", {[] { return errorx::Error{}; }, record});
  EXPECT_FALSE(h.GetActivity().Idle()) << "no initial synchronisation yet";
  startMainTask();
  passInitialSync();
  enqueue("/home/a");
  EXPECT_EQ(calls.next(), "check /home/a");
  enqueue("/home/boom");
  EXPECT_EQ(calls.next(), "check /home/boom");
  passInitialSync();  // the second cycle; its walk records too
  enqueue("/home/last");
  EXPECT_EQ(calls.next(), "check /home/last");
  stop();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].checking);
  EXPECT_FALSE(seen[0].initialSyncDone);
  EXPECT_TRUE(seen[1].checking);
  EXPECT_TRUE(seen[1].initialSyncDone);
  EXPECT_FALSE(seen[1].Idle());
  EXPECT_FALSE(seen[2].initialSyncDone) << "a fault restarts the cycle from the beginning";
  EXPECT_TRUE(seen[2].checking);
  EXPECT_FALSE(seen[3].initialSyncDone);
  const handle::Activity after = h.GetActivity();
  EXPECT_FALSE(after.checking);
  EXPECT_TRUE(after.initialSyncDone);
  EXPECT_EQ(after.foldersToCheck, 0);
  EXPECT_EQ(after.decisions, 0);
  EXPECT_TRUE(after.Idle());
}

TEST_F(MainLoopTest, ActivityCountsWaitingFoldersAndDecisions) {
  startMainTask();
  passInitialSync();
  treesync::Decision d;
  d.RelativePath = "/home/x";
  ASSERT_FALSE(h.Queues().decisionTree->Add(ctx, d));
  handle::Activity a = h.GetActivity();
  EXPECT_EQ(a.decisions, 1);
  EXPECT_FALSE(a.Idle());
  stop();
}

}  // namespace
}  // namespace user
