/*
 * Tests Main and the command functions against an in-memory control manager and a manual clock.
 * FakeWorld holds the services and event sources; FakeManager and FakeService only read and change
 * it, so a test can set up a service beforehand and inspect it afterward. Each Run builds a fresh
 * Platform whose hooks record runs, hand out a memory logger and return errors the fixture sets,
 * then calls Main with the temporary executable as the first argument. Commands that wait run on a
 * second thread while the test thread advances the clock one status interval at a time.
 */
#include "svc/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include "tools/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using svc::Cmd;
using svc::State;

// An in-memory control manager. A service reaches the state a control asks for at the second
// status query after the control; a stuck one never leaves its state.
struct FakeWorld {
  // state is what Query reports; target is where the last control leads; queries counts status
  // queries since that control, and the second one moves state to target unless stuck is set.
  struct Entry {
    svc::ServiceConfig config{};
    State state = State::kStopped;
    State target = State::kStopped;
    int queries = 0;
    bool stuck = false;
    std::vector<std::string> startArgs{};
    std::vector<Cmd> controls{};
  };
  std::map<std::string, Entry> services;
  std::set<std::string> sources;
  // Makes InstallEventSource fail with "access denied".
  bool sourceFails = false;
};

class FakeService final : public svc::Service {
 public:
  // Holds the world by reference and looks the service up by name on each call, so a service
  // deleted through one handle is gone for all of them.
  FakeService(FakeWorld& w, std::string name) : w_(w), name_(std::move(name)) {}
  errorx::Result<void> Delete() override {
    w_.services.erase(name_);
    return {};
  }
  errorx::Result<void> Start(std::span<const std::string> args) override {
    // at() throws std::out_of_range if the name is no longer in the world.
    auto& e = w_.services.at(name_);
    e.startArgs.assign(args.begin(), args.end());
    // Starting takes effect at once, with no status queries.
    e.state = State::kRunning;
    return {};
  }
  errorx::Result<void> Control(Cmd cmd) override {
    auto& e = w_.services.at(name_);
    e.controls.push_back(cmd);
    e.target = cmd == Cmd::kStop    ? State::kStopped
               : cmd == Cmd::kPause ? State::kPaused
                                    : State::kRunning;
    // Resetting the count makes each control take exactly two queries: the first, inside
    // waitForState, finds the old state; one 300 ms timer later, the second finds the target. A
    // single 300 ms advance therefore finishes one command.
    e.queries = 0;
    return {};
  }
  errorx::Result<svc::Status> Query() override {
    auto& e = w_.services.at(name_);
    // The count rises only for a service that is not stuck, so a stuck one keeps its state through
    // any number of queries.
    if (!e.stuck && ++e.queries >= 2) e.state = e.target;
    return svc::Status{e.state, 0};
  }

 private:
  FakeWorld& w_;
  std::string name_;
};

class FakeManager final : public svc::Manager {
 public:
  explicit FakeManager(FakeWorld& w) : w_(w) {}
  errorx::Result<std::unique_ptr<svc::Service>> Open(const std::string& name) override {
    // A failed start shows this text wrapped as "could not access service: does not exist".
    if (!w_.services.contains(name)) return errorx::Fail(errorx::New("does not exist"));
    return std::make_unique<FakeService>(w_, name);
  }
  errorx::Result<std::unique_ptr<svc::Service>> Create(const svc::ServiceConfig& c) override {
    // operator[] creates the entry or overwrites an existing one's config; installService's Open
    // check means an existing name never gets here.
    w_.services[c.name].config = c;
    return std::make_unique<FakeService>(w_, c.name);
  }
  errorx::Result<void> InstallEventSource(const std::string& name) override {
    if (w_.sourceFails) return errorx::Fail(errorx::New("access denied"));
    w_.sources.insert(name);
    return {};
  }
  errorx::Result<void> RemoveEventSource(const std::string& name) override {
    w_.sources.erase(name);
    return {};
  }

 private:
  FakeWorld& w_;
};

class CommandsTest : public ::testing::Test {
 protected:
  // exePath needs an existing file that is not a folder, so install can succeed only after this
  // file is written.
  void SetUp() override { std::ofstream(exe_) << "program"; }

  svc::Platform Platform() {
    return svc::Platform{
        .isService = [this]() -> errorx::Result<bool> { return inService_; },
        .connect = [this]() -> errorx::Result<std::unique_ptr<svc::Manager>> {
          // Each connect builds a new manager over the same world, so services persist from one
          // Run to the next.
          return std::make_unique<FakeManager>(world_);
        },
        .run =
            [this](const std::string& name, svc::updaterService&, bool debug) {
              // Records name and face, so a test can see which face ran and in what order.
              runs_.push_back(name + (debug ? " debug" : " service"));
              return runError_;
            },
        .newLogger = [this](const std::string&,
                            bool) -> errorx::Result<std::shared_ptr<svclog::Logger>> {
          // A set loggerError_ makes newLogger fail before the handler would run.
          if (loggerError_) return errorx::Fail(loggerError_);
          return log_;
        },
        .clock = &clock_,
        .out = &out_,
        .err = &err_,
        .newUpdates = nullptr,
    };
  }
  int Run(std::vector<std::string> args) {
    // The executable path stands in as argv0, so the usage text and exePath both see it.
    args.insert(args.begin(), exe_.string());
    return svc::Main(args, Platform());
  }

  testkit::TempDir dir_{"svc_commands_test"};
  // Declared after dir_, which it is built from, so dir_ is initialised first.
  fs::path exe_ = dir_ / "svc.exe";
  FakeWorld world_;
  clockx::ManualClock clock_;
  std::ostringstream out_, err_;
  std::vector<std::string> runs_;
  errorx::Error runError_, loggerError_;
  bool inService_ = false;
  std::shared_ptr<svclog::MemoryLogger> log_ = std::make_shared<svclog::MemoryLogger>();
};

TEST_F(CommandsTest, UsageErrorsExitWithTwo) {
  const std::string usageTail = "\n\nusage: " + exe_.string() +
                                " <command>\n       where <command> is one of\n"
                                "       install, remove, debug, start, stop, pause or continue.\n";
  EXPECT_EQ(Run({}), 2);
  EXPECT_EQ(err_.str(), "no command specified" + usageTail);
  // Clears the captured error stream so the next check sees only the second run's text.
  err_.str("");
  EXPECT_EQ(Run({"Frobnicate"}), 2);
  // The command is lowercased before it is echoed.
  EXPECT_EQ(err_.str(), "invalid command frobnicate" + usageTail);
  // Usage errors return before connecting, so no service is created.
  EXPECT_TRUE(world_.services.empty());
}

TEST_F(CommandsTest, InstallThenStartStopPauseContinueAndRemove) {
  ASSERT_EQ(Run({"install"}), 0) << out_.str();
  // A reference into the map stays valid while the entry exists, so e shows every later change
  // until remove erases it.
  const auto& e = world_.services.at("vantoro-updater");
  EXPECT_EQ(e.config.displayName, "Vantoro Updater Service");
  EXPECT_EQ(e.config.executable, fs::absolute(exe_));
  EXPECT_TRUE(world_.sources.contains("vantoro-updater"));

  ASSERT_EQ(Run({"start"}), 0) << out_.str();
  EXPECT_EQ(e.startArgs, (std::vector<std::string>{"is", "manual-started"}));
  // The case of the command does not matter; each waits for its state.
  for (const char* cmd : {"PAUSE", "Continue", "STOP"}) {
    // Main blocks in waitForState, so it runs on another thread while this one drives the clock.
    auto done = std::async(std::launch::async, [&] { return Run({cmd}); });
    // Waits until Main has its one pending timer, the only wait each command needs, so the advance
    // below fires it.
    clock_.WaitForPending(1);
    clock_.Advance(300ms);
    ASSERT_EQ(done.get(), 0) << cmd << ": " << out_.str();
  }
  // Each command sent exactly one control, in order.
  EXPECT_EQ(e.controls, (std::vector<Cmd>{Cmd::kPause, Cmd::kContinue, Cmd::kStop}));
  EXPECT_EQ(e.state, State::kStopped);

  ASSERT_EQ(Run({"remove"}), 0) << out_.str();
  EXPECT_TRUE(world_.services.empty());
  EXPECT_TRUE(world_.sources.empty());
  EXPECT_EQ(out_.str(), "");
}

TEST_F(CommandsTest, FailedCommandsPrintOneLineAndExitWithOne) {
  // Nothing is installed yet, so remove and start both fail at Open.
  EXPECT_EQ(Run({"remove"}), 1);
  EXPECT_EQ(out_.str(),
            "failed to remove vantoro-updater: service vantoro-updater is not installed\n");
  out_.str("");
  EXPECT_EQ(Run({"start"}), 1);
  EXPECT_EQ(out_.str(),
            "failed to start vantoro-updater: could not access service: does not exist\n");

  // A second install fails and leaves the first one as it was.
  ASSERT_EQ(Run({"install"}), 0);
  // Marks the first install, so an overwrite by the second one would show.
  world_.services.at("vantoro-updater").config.displayName = "first";
  out_.str("");
  EXPECT_EQ(Run({"install"}), 1);
  EXPECT_EQ(out_.str(),
            "failed to install vantoro-updater: service vantoro-updater already exists\n");
  EXPECT_EQ(world_.services.at("vantoro-updater").config.displayName, "first");
}

TEST_F(CommandsTest, FailedEventSourceLeavesNoServiceBehind) {
  world_.sourceFails = true;
  EXPECT_EQ(Run({"install"}), 1);
  EXPECT_EQ(out_.str(),
            "failed to install vantoro-updater: SetupEventLogSource() failed: access denied\n");
  // installService deleted the service it had created before the event source failed.
  EXPECT_TRUE(world_.services.empty());
}

TEST_F(CommandsTest, StopGivesUpAfterTenSeconds) {
  // Running and stuck, so no query ever reports stopped.
  world_.services["vantoro-updater"] = {.state = State::kRunning, .stuck = true};
  const auto start = clock_.Now();
  auto done = std::async(std::launch::async, [&] { return Run({"stop"}); });
  // A status query every 300 ms; the 34th wait ends past the 10 s.
  for (int i = 0; i < 34; ++i) {
    clock_.WaitForPending(1);
    clock_.Advance(300ms);
  }
  // After the 34th advance Main sees 10.2 s since the start, past the deadline, and returns before
  // making another timer; 33 advances reach only 9.9 s.
  EXPECT_EQ(done.get(), 1);
  EXPECT_EQ(out_.str(),
            "failed to stop vantoro-updater: timeout waiting for service to go to state=1\n");
  EXPECT_GT(clock_.Now() - start, 10s);
  // No timer is left behind, because the deadline check comes before each new timer.
  EXPECT_EQ(clock_.Pending(), 0U);
}

TEST_F(CommandsTest, ServiceAndDebugFacesRunTheHandler) {
  inService_ = true;
  EXPECT_EQ(Run({"install"}), 0) << "as a service the arguments are not commands";
  // No install took place.
  EXPECT_TRUE(world_.services.empty());
  inService_ = false;
  EXPECT_EQ(Run({"DEBUG"}), 0);
  // The service face runs without debug and the debug command runs with it, both under the same
  // name.
  EXPECT_EQ(runs_, (std::vector<std::string>{"vantoro-updater service", "vantoro-updater debug"}));

  runError_ = errorx::New("dispatcher failed");
  EXPECT_EQ(Run({"debug"}), 1);
  // The run error goes once through the logger RunService installed, prefixed with "Error starting
  // service".
  EXPECT_EQ(log_->Count("Error starting service: dispatcher failed"), 1U);

  loggerError_ = errorx::New("no source");
  inService_ = true;
  // The service face runs even with no command, but the logger failure stops it before the
  // handler, with status 1 and the message on the error stream.
  EXPECT_EQ(Run({}), 1);
  EXPECT_EQ(err_.str(), "Failed to open Windows Event Log: no source\n");
}

TEST_F(CommandsTest, ExePathFindsTheProgram) {
  // folder has no extension and folder.d has one, so only folder gets the ".exe" retry.
  fs::create_directories(dir_ / "folder");
  fs::create_directories(dir_ / "folder.d");
  // bare.exe exists while bare does not, so the retry is what finds it.
  std::ofstream(dir_ / "bare.exe") << "x";
  struct Case {
    const char* name;
    fs::path arg;
    std::string want;  // the path found, or the start of the error
    bool ok;
  };
  const Case cases[] = {
      {"ExistingFile", exe_, exe_.string(), true},
      {"ExeAppendedWithoutExtension", dir_ / "bare", (dir_ / "bare.exe").string(), true},
      {"Folder", dir_ / "folder.d", (dir_ / "folder.d").string() + " is directory", false},
      // The last attempt's error: the folder is not taken, and folder.exe does not exist.
      {"FolderWithoutExtension", dir_ / "folder", "stat " + (dir_ / "folder.exe").string(), false},
      {"MissingWithExtension", dir_ / "missing.exe", "stat " + (dir_ / "missing.exe").string(),
       false},
  };
  for (const auto& c : cases) {
    auto got = svc::exePath(c.arg.string());
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(got->string(), c.want) << c.name;
    } else {
      // Errors are matched by prefix because the rest of a "stat" message is the operating
      // system's text.
      EXPECT_TRUE(got.error().Message().starts_with(c.want))
          << c.name << ": " << got.error().Message();
    }
  }
}

}  // namespace
