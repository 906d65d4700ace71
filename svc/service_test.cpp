#include "svc/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "svc/internal/log/log.h"
#include "svc/updates.h"
#include "tools/testkit/server.h"

namespace {

namespace fs = std::filesystem;
using svc::Cmd;
using svc::State;
using svc::Status;

constexpr std::uint32_t kAll = svc::kAcceptStop | svc::kAcceptPauseContinue | svc::kAcceptShutdown;

// Drives updaterService::Execute through its channels, as a control manager would, with a
// checker on a manual clock talking to the development server.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svclog::Set(log_);
    handler_ = std::make_unique<svc::updaterService>([this]() -> std::unique_ptr<svc::Updates> {
      return svc::NewCheckerUpdates(checker::Options{
          .client = server_ ? server_->NewClient() : httpx::NewClient(),
          .server = server_ ? "https://" + server_->Host() : "https://127.0.0.1:1",
          .currentVersion = "v2.15.6",
          .clock = &clock_,
          .keys = &keys_,
          .downloadBase = dir_.Path(),
      });
    });
  }
  // Runs Execute on a thread of its own, as the control manager's dispatcher would.
  void Begin() {
    execute_ = std::thread([this] {
      const std::string args[] = {"vantoro-updater"};
      exit_ = handler_->Execute(args, requests_, changes_);
      changes_.Close();
    });
  }
  void TearDown() override {
    if (execute_.joinable()) {
      requests_.Close();
      execute_.join();
    }
    svclog::Set(nullptr);
  }

  Status Next() {
    auto s = changes_.Recv();
    EXPECT_TRUE(s.has_value());
    return s.value_or(Status{});
  }
  void Send(Cmd cmd, Status current = {}) { requests_.Send({cmd, current}); }

  // The development server, for the tests whose checks reach it.
  void StartServer() {
    auto s = testkit::DevServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    server_->Server().downloads().Publish("updates.json",
                                          R"({"v2.15.6":{"windows/amd64":"a.exe"}})");
  }

  // A five-minute tick once the loop has armed its ticker; returns when the check has run.
  void TickAndWaitForCheck(std::size_t nth) {
    clock_.WaitForPending(1);
    clock_.Advance(checker::kPeriod);
    ASSERT_TRUE(log_->WaitFor("No update available", nth));
  }

  testkit::TempDir dir_{"svc_service_test"};
  std::unique_ptr<testkit::DevServer> server_;
  clockx::ManualClock clock_;
  packager::Keys keys_;
  std::shared_ptr<svclog::MemoryLogger> log_ = std::make_shared<svclog::MemoryLogger>();
  chanx::Chan<svc::ChangeRequest> requests_ = chanx::Chan<svc::ChangeRequest>::Make();
  chanx::Chan<Status> changes_ = chanx::Chan<Status>::Make(8);
  std::unique_ptr<svc::updaterService> handler_;
  std::thread execute_;
  svc::ExitCode exit_{true, 99};
};

TEST_F(ServiceTest, ReportsEachStateAndStopsOnRequest) {
  Begin();
  EXPECT_EQ(Next(), (Status{State::kStartPending, 0}));
  EXPECT_EQ(Next(), (Status{State::kRunning, kAll}));
  Send(Cmd::kInterrogate, {State::kRunning, 123});
  EXPECT_EQ(Next(), (Status{State::kRunning, 123}));
  Send(static_cast<Cmd>(64));  // a control the service does not know: ignored
  Send(Cmd::kPause);
  EXPECT_EQ(Next(), (Status{State::kPaused, kAll}));
  Send(Cmd::kContinue);
  EXPECT_EQ(Next(), (Status{State::kRunning, kAll}));
  Send(Cmd::kShutdown);
  EXPECT_EQ(Next(), (Status{State::kStopPending, 0}));
  EXPECT_FALSE(changes_.Recv().has_value()) << "Execute returns after a stop";
  execute_.join();
  EXPECT_FALSE(exit_.serviceSpecific);
  EXPECT_EQ(exit_.code, 0U);
  std::vector<std::string> texts;
  for (const auto& r : log_->Records()) texts.push_back(r.text);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"Service started", "Service stopping", "Service stopped"}));
}

TEST_F(ServiceTest, PauseStopsTheChecksAndContinueResumesThem) {
  StartServer();
  Begin();
  EXPECT_EQ(Next().state, State::kStartPending);
  EXPECT_EQ(Next().state, State::kRunning);
  TickAndWaitForCheck(1);

  Send(Cmd::kPause);
  EXPECT_EQ(Next().state, State::kPaused);
  // Requests are served one at a time: the answer to this one comes after the pause is done.
  Send(Cmd::kInterrogate, {State::kPaused, kAll});
  EXPECT_EQ(Next().state, State::kPaused);
  EXPECT_EQ(clock_.Pending(), 0U) << "no checking loop while paused";
  clock_.Advance(3 * checker::kPeriod);
  EXPECT_EQ(log_->Count("Checking for updates"), 1U);

  Send(Cmd::kContinue);
  EXPECT_EQ(Next().state, State::kRunning);
  TickAndWaitForCheck(2);
  TickAndWaitForCheck(3);

  Send(Cmd::kStop);
  EXPECT_EQ(Next().state, State::kStopPending);
  execute_.join();
  EXPECT_EQ(clock_.Pending(), 0U);
}

}  // namespace
