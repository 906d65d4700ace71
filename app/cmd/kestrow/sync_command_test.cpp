/*
 * Drives RunSync on a thread of its own, with a manual clock and a scripted Session, against a
 * development server for the token check. The fixture points HOME at a temporary folder and writes
 * the server's token there. Start gives RunSync a start function that records the request, starts
 * a task waiting for the context's end, and returns a FakeSession that reads from Seen. Tick
 * advances the clock by one second and waits until the command has looked at the session again, so
 * each Tick is one pass of the loop; Join waits up to a minute for the exit code.
 */
#include "app/cmd/kestrow/sync_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "app/cmd/kestrow/sync_state.h"
#include "tools/testkit/server.h"
#include "tools/testkit/testkit.h"

namespace kestrow {
namespace {

namespace fs = std::filesystem;
using Activity = user::handle::Activity;

// kBusy reports 7 waiting decisions, which the plain output shows as items waiting: 7; kStarting
// leaves every field at its default.
const Activity kBusy{.initialSyncDone = true, .decisions = 7};
const Activity kIdle{.initialSyncDone = true};
const Activity kStarting{};

// What the stand-in session saw, shared with the test.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Activity> script;  // one entry per look; the last one repeats
  int looks = 0;
  bool started = false;
  // Set by the destructor: true when the context was already cancelled before the session object
  // went away.
  bool ctxEndedBeforeDestroyed = false;
  bool taskEnded = false;
  SessionRequest request;

  void WaitLooks(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return looks >= n; });
  }
};

class FakeSession final : public Session {
 public:
  FakeSession(contextx::Sync ctx, std::shared_ptr<Seen> seen, std::string root)
      : ctx_(std::move(ctx)), seen_(std::move(seen)), root_(std::move(root)) {}
  ~FakeSession() override {
    std::lock_guard lock(seen_->mu);
    seen_->ctxEndedBeforeDestroyed = static_cast<bool>(ctx_.Err());
  }
  user::handle::Activity Activity() const override {
    std::lock_guard lock(seen_->mu);
    const auto& s = seen_->script;
    // Look n gets script[n], with the last entry for every look past the end and kIdle for an
    // empty script; each look wakes WaitLooks.
    auto a = s.empty() ? kIdle : s[std::min<std::size_t>(seen_->looks, s.size() - 1)];
    ++seen_->looks;
    seen_->cv.notify_all();
    return a;
  }
  bool Online() const override { return true; }
  std::string Root() const override { return root_; }

 private:
  contextx::Sync ctx_;
  std::shared_ptr<Seen> seen_;
  std::string root_;
};

class SyncCommandTest : public ::testing::Test {
 protected:
  SyncCommandTest() {
    if (const char* old = std::getenv("HOME")) oldHome_ = old;
    ::setenv("HOME", home_.Path().c_str(), 1);
    auto server = testkit::DevServer::Start();
    EXPECT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    std::ofstream(home_ / "token") << server_->Token() << "\n";
    ::chmod(home_.Join("token").c_str(), 0600);
  }
  // A command still running is stopped and awaited, so it does not outlive the fixture members it
  // refers to.
  ~SyncCommandTest() override {
    if (runner_.valid()) {
      stop_.Close();
      runner_.wait();
    }
    ::setenv("HOME", oldHome_.c_str(), 1);
  }

  SyncCommand Cmd(bool once) const {
    return SyncCommand{.server = server_->Host(),
                       .caFile = server_->CaFile(),
                       .tokenFile = home_.Join("token"),
                       .user = kUser,
                       .once = once};
  }
  std::string Root() const { return home_.Join("Vantoro-Drive/" + std::string(kUser)); }

  void Start(const SyncCommand& cmd, std::vector<Activity> script) {
    seen_->script = std::move(script);
    SyncOptions o;
    o.start = [this](const contextx::Sync& ctx,
                     const SessionRequest& r) -> errorx::Result<std::unique_ptr<Session>> {
      {
        std::lock_guard lock(seen_->mu);
        seen_->started = true;
        seen_->request = r;
      }
      // A task of the session: the shutdown must wait for it.
      auto seen = seen_;
      // The task blocks until the context ends and then sets taskEnded, which lets a test see that
      // the command's shutdown reached the session's tasks.
      if (auto err = contextx::Go(ctx, [ctx, seen] {
            ctx.Done().Recv();
            std::lock_guard lock(seen->mu);
            seen->taskEnded = true;
          })) {
        return errorx::Fail(err);
      }
      // The failure comes after the task was started, so even a failed setup leaves a running task
      // for the shutdown to end.
      if (startError_) return errorx::Fail(startError_);
      return std::make_unique<FakeSession>(ctx, seen_, Root());
    };
    o.stop = stop_;
    // Every stop counts as SIGTERM, so an interrupted --once run exits with 128 + SIGTERM.
    o.stopSignal = [] { return SIGTERM; };
    o.clock = &clock_;
    o.out = out_;
    runner_ = std::async(std::launch::async, [this, cmd, o] { return RunSync(cmd, o); });
  }
  // One second passes; returns once the command looked at the session again.
  void Tick() {
    // Waits until the command's ticker is waiting on the clock before advancing, so the second is
    // not lost; the look count is read first, so the wait needs a fresh look.
    clock_.WaitForPending(1);
    int looks;
    {
      std::lock_guard lock(seen_->mu);
      looks = seen_->looks;
    }
    clock_.Advance(std::chrono::seconds(1));
    seen_->WaitLooks(looks + 1);
  }
  // The command's exit code; -1 when it did not end (it is stopped then).
  int Join() {
    if (runner_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the command did not end";
      // Asks the command to stop before get() waits for it.
      stop_.Close();
    }
    return runner_.get();
  }
  // Reads back everything the command printed into the temporary file, from its start.
  std::string Output() {
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, out_)) text.append(buf, n);
    return text;
  }
  SyncState State() {
    auto s = ReadSyncState(StateFileOf(home_.Join("Vantoro-Drive/" + std::string(kUser))));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : SyncState{};
  }

  static constexpr const char* kUser = "5b3c0d2e-8f1a-4c6b-9e7d-2a1f0c9b8e47";
  testkit::TempDir home_{"synccmd"};
  std::string oldHome_;
  std::unique_ptr<testkit::DevServer> server_;
  clockx::ManualClock clock_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  chanx::Chan<chanx::Unit> stop_ = chanx::Chan<chanx::Unit>::Make();
  std::FILE* out_ = std::tmpfile();
  errorx::Error startError_{};
  std::future<int> runner_;
};

TEST_F(SyncCommandTest, OnceEndsAfterTheWorkStaysIdleAndRunsTheWholeShutdown) {
  // Idle for a moment between two busy spells is not complete yet.
  Start(Cmd(true), {kStarting, kBusy, kIdle, kBusy, kIdle, kIdle, kIdle, kIdle});
  for (int i = 0; i < 8; ++i) Tick();
  EXPECT_EQ(Join(), kExitOk);
  // Idleness starts at the fifth look. The eighth look is the first one 2.5 s or more after it (3
  // s), so the command ends there with exactly 8 looks.
  EXPECT_EQ(seen_->looks, 8) << "complete after 2.5 s of unbroken idleness, not before";
  EXPECT_TRUE(seen_->ctxEndedBeforeDestroyed);
  EXPECT_TRUE(seen_->taskEnded);
  const std::string out = Output();
  EXPECT_NE(out.find("First synchronisation complete\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Stopped"), std::string::npos) << out;
  EXPECT_NE(out.find("items waiting: 7\n"), std::string::npos) << "plain lines off a terminal";
  const SyncState s = State();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.phase, "stopped");
  EXPECT_EQ(s.root, Root());
  EXPECT_EQ(seen_->request.token, server_->Token());
  EXPECT_EQ(seen_->request.folder, "") << "no --folder: the session's default";
}

TEST_F(SyncCommandTest, WatchingKeepsGoingAfterTheFirstSyncUntilStopped) {
  // The state a look leaves behind is written before the next look begins.
  Start(Cmd(false), {kIdle, kIdle, kIdle, kIdle, kBusy, kBusy, kIdle, kIdle, kIdle, kIdle});
  // The first four idle looks complete the first synchronisation, so after six looks the phase is
  // watching and the state holds the sixth look, a kBusy with 7 waiting.
  for (int i = 0; i < 6; ++i) Tick();
  SyncState s = State();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.phase, "watching");
  EXPECT_EQ(s.waiting, 7);
  EXPECT_EQ(s.pid, ::getpid());
  EXPECT_FALSE(seen_->taskEnded);
  for (int i = 0; i < 4; ++i) Tick();
  EXPECT_EQ(State().waiting, 0);
  // Looks 7 to 10 are idle again after the busy spell, which produces the Up to date line checked
  // below.
  EXPECT_EQ(seen_->looks, 10);
  stop_.Close();
  EXPECT_EQ(Join(), kExitOk) << "a requested stop of a watching client is a clean end";
  const std::string out = Output();
  const auto first = out.find("First synchronisation complete; watching for changes");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("Up to date\n", first), std::string::npos)
      << "the work after the first synchronisation is reported done: " << out;
  EXPECT_TRUE(seen_->taskEnded);
  EXPECT_EQ(State().phase, "stopped");
}

TEST_F(SyncCommandTest, StopBeforeTheFirstSyncOfOnceIsReportedAsInterrupted) {
  Start(Cmd(true), {kBusy});
  Tick();
  stop_.Close();
  // A stop under --once before completion exits with 128 + the signal from stopSignal.
  EXPECT_EQ(Join(), 128 + SIGTERM);
  EXPECT_TRUE(seen_->ctxEndedBeforeDestroyed);
  EXPECT_TRUE(seen_->taskEnded);
  EXPECT_FALSE(State().running);
}

TEST_F(SyncCommandTest, FailuresBeforeTheSessionRunsAreOneClearError) {
  struct Case {
    const char* name;
    std::function<void(SyncCommand&)> change;
    bool started;
    std::string lastError;
  };
  const Case cases[] = {
      {"WrongToken",
       [&](SyncCommand& c) {
         std::ofstream(home_ / "bad") << "nope\n";
         ::chmod(home_.Join("bad").c_str(), 0600);
         c.tokenFile = home_.Join("bad");
       },
       false, "refused the access token"},
      {"FolderIsAFile",
       [&](SyncCommand& c) {
         std::ofstream(home_ / "plain") << "x";
         c.folder = home_.Join("plain");
       },
       false, "cannot hold placeholders"},
      {"SessionSetupFails", [&](SyncCommand&) { startError_ = errorx::New("no database"); }, true,
       "no database"},
  };
  for (const auto& c : cases) {
    // A fresh Seen per case, so that started reflects this run only; startError_ is reset at the
    // end so the next case's start succeeds.
    seen_ = std::make_shared<Seen>();
    SyncCommand cmd = Cmd(true);
    c.change(cmd);
    Start(cmd, {});
    EXPECT_EQ(Join(), kExitFailure) << c.name;
    // A wrong token and a file as the folder fail in the checks before the session starts; only
    // the setup failure reaches start.
    EXPECT_EQ(seen_->started, c.started) << c.name;
    const SyncState s = State();
    EXPECT_FALSE(s.running) << c.name;
    EXPECT_NE(s.lastError.find(c.lastError), std::string::npos) << c.name << ": " << s.lastError;
    startError_ = {};
  }
}

}  // namespace
}  // namespace kestrow
