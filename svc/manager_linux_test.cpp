/*
 * Tests the systemd manager against a fake systemctl. Each test gets a temporary directory holding
 * a unit directory and a shell script. The script appends its arguments to a calls file and, for
 * show, prints a prepared show file. Assertions then read the written unit file, the recorded
 * calls and the parsed states.
 */
#include "svc/manager_linux.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "svc/commands.h"
#include "tools/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::string out;
  char buf[4096];
  // Loops until a read returns nothing, including the final partial chunk that sets failbit.
  while (f.read(buf, sizeof buf) || f.gcount() > 0)
    out.append(buf, static_cast<std::size_t>(f.gcount()));
  return out;
}

// systemd stood in for by a script that records its arguments and answers "show" from a file.
class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "units");
    const fs::path script = dir_ / "systemctl";
    std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << (dir_ / "calls").string()
                          << "'\n[ \"$1\" = show ] && cat '" << (dir_ / "show").string()
                          << "'\nexit 0\n";
    // Owner read, write and execute permissions, so posix_spawnp can run the script.
    fs::permissions(script, fs::perms::owner_all);
    manager_ = svc::NewSystemdManager({.unitDir = dir_ / "units", .systemctl = {script.string()}});
  }
  // Returns the calls recorded so far and deletes the file, so each check sees only the calls made
  // since the previous one.
  std::string Calls() {
    std::string calls = ReadFile(dir_ / "calls");
    fs::remove(dir_ / "calls");
    return calls;
  }

  testkit::TempDir dir_{"svc_systemd_test"};
  std::unique_ptr<svc::Manager> manager_;
};

TEST_F(SystemdTest, InstallWritesAndEnablesTheUnitAndRemoveUndoesIt) {
  // The space in the path checks that ExecStart quotes the executable as one word.
  const fs::path exe = "/opt/vantoro 2/svc";
  ASSERT_FALSE(svc::installService(*manager_, "vantoro-updater", "Vantoro Updater Service", exe));
  const std::string unit = ReadFile(dir_ / "units" / "vantoro-updater.service");
  EXPECT_NE(unit.find("Description=Vantoro Updater Service\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ExecStart=\"/opt/vantoro 2/svc\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos) << unit;
  EXPECT_EQ(Calls(), "daemon-reload\nenable vantoro-updater.service\n");

  EXPECT_EQ(svc::installService(*manager_, "vantoro-updater", "x", exe).Message(),
            "service vantoro-updater already exists");

  ASSERT_FALSE(svc::removeService(*manager_, "vantoro-updater"));
  EXPECT_FALSE(fs::exists(dir_ / "units" / "vantoro-updater.service"));
  EXPECT_EQ(Calls(), "disable vantoro-updater.service\ndaemon-reload\n");
}

TEST_F(SystemdTest, ControlsAndStates) {
  ASSERT_FALSE(svc::installService(*manager_, "vantoro-updater", "Vantoro Updater Service", "/x"));
  // Discards the install's calls so the next comparison covers only the controls.
  Calls();
  auto service = manager_->Open("vantoro-updater");
  ASSERT_TRUE(service);
  ASSERT_TRUE((*service)->Control(svc::Cmd::kPause));
  ASSERT_TRUE((*service)->Control(svc::Cmd::kContinue));
  ASSERT_TRUE((*service)->Control(svc::Cmd::kStop));
  EXPECT_EQ(Calls(),
            "kill --kill-whom=main --signal=SIGUSR1 vantoro-updater.service\n"
            "kill --kill-whom=main --signal=SIGUSR2 vantoro-updater.service\n"
            "stop --no-block vantoro-updater.service\n");

  struct Case {
    const char* show;
    svc::State want;
  };
  // Each case writes the show output first and then queries, so Query parses exactly that text.
  const Case cases[] = {
      {"ActiveState=active\nStatusText=running\n", svc::State::kRunning},
      {"ActiveState=active\nStatusText=paused\n", svc::State::kPaused},
      {"ActiveState=activating\nStatusText=\n", svc::State::kStartPending},
      {"ActiveState=deactivating\nStatusText=stopping\n", svc::State::kStopPending},
      {"ActiveState=inactive\nStatusText=paused\n", svc::State::kStopped},
      {"ActiveState=failed\n", svc::State::kStopped},
  };
  for (const auto& c : cases) {
    std::ofstream(dir_ / "show") << c.show;
    auto status = (*service)->Query();
    ASSERT_TRUE(status) << c.show;
    EXPECT_EQ(status->state, c.want) << c.show;
  }
  // With its permissions removed the script can no longer run, so Query must return an error.
  fs::permissions(dir_ / "systemctl", fs::perms::none);
  auto failed = (*service)->Query();
  EXPECT_FALSE(failed);
}

}  // namespace
