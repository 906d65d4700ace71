// The checker on Windows, against a development server beside the test program: the download
// through WinHTTP, the signature check through CNG, and the start of the installer, with a
// release key made at test time and a probe program as the installer.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "svc/internal/checker/checker.h"
#include "svc/internal/log/log.h"
#include "svc/internal/packager/packagertest/packagertest.h"
#include "tools/testkit/remote.h"
#include "tools/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testkit::RemoteDevServer;

// The probe program sits beside the test program; with a null module the running executable's path
// gives that folder.
fs::path OwnFolder() {
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  return fs::path(exe).parent_path();
}

// The whole file in binary mode, for comparison with the published bytes.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One key for the whole test program; SetUp loads its certificate as the only trusted key.
const packagertest::Signer& ReleaseKey() {
  static const packagertest::Signer signer;
  return signer;
}

// Same manifest as the Linux tests: from v2.15.6 the checker is expected to choose v2.16.0, whose
// windows/amd64 entry is kInstallerPath.
constexpr const char* kManifest =
    R"({"latest":{"windows/amd64":"rel/v9.9.9/setup.exe"},
        "v2.15.7":{"windows/amd64":"rel/v2.15.7/setup.exe"},
        "v2.16.0":{"windows/amd64":"rel/v2.16.0/setup.exe","linux/amd64":"x"},
        "v3.0.0":{"windows/amd64":"rel/v3.0.0/setup.exe"}})";
constexpr const char* kInstallerPath = "rel/v2.16.0/setup.exe";

class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a development server beside the program each test is skipped rather than failed.
    if (!RemoteDevServer::Available()) {
      GTEST_SKIP() << "no development server beside this program (scripts/with-devserver)";
    }
    fs::create_directories(dir_ / "tmp");
    auto s = RemoteDevServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    keys_ = packager::Keys::Load(ReleaseKey().CertificatePem());
    // Exactly one key loads, so a signature by any other key cannot verify.
    ASSERT_EQ(keys_.Count(), 1U);
    // The probe's bytes become the published installer, signed below.
    installer_ = ReadFile(OwnFolder() / "installer_probe.exe");
    ASSERT_FALSE(installer_.empty());
    // The probe installer writes its arguments to a file and sets a named event, so the test
    // waits for the event instead of sleeping.
    const std::wstring event =
        L"checker-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++runs_);
    // Manual reset and initially unset: once the probe sets it, every later wait in the same test
    // sees it.
    ran_ = CreateEventW(nullptr, TRUE, FALSE, event.c_str());
    ASSERT_NE(ran_, nullptr);
    // The probe finds its output file and its event through these two variables.
    SetEnvironmentVariableW(L"INSTALLER_PROBE_OUT", (dir_ / "ran.txt").c_str());
    SetEnvironmentVariableW(L"INSTALLER_PROBE_EVENT", event.c_str());
    Publish(kManifest, installer_, ReleaseKey().Sign(installer_));
    svclog::Set(log_);
  }
  void TearDown() override {
    checker_.reset();
    svclog::Set(nullptr);
    if (ran_ != nullptr) CloseHandle(ran_);
  }

  // The checker saves into its own folder under downloadBase, here dir_/tmp.
  fs::path Saved() const { return dir_ / "tmp" / "vantoro-updater" / "setup.exe"; }
  std::string Url(const std::string& rel) const {
    return "https://" + server_->Host() + "/oskel-desktop/" + rel;
  }

  void Publish(const std::string& manifest, const std::string& installer,
               const std::string& signature) {
    // Each publish returns an error value that is empty on success.
    ASSERT_FALSE(server_->PublishDownload("updates.json", manifest));
    ASSERT_FALSE(server_->PublishDownload(kInstallerPath, installer));
    ASSERT_FALSE(server_->PublishDownload(std::string(kInstallerPath) + ".sig", signature));
  }

  // Each call replaces the previous Handle, whose destructor stops its loop; a non-empty server
  // overrides the development server's address.
  checker::Handle& Checker(std::string server = "") {
    checker_ = std::make_unique<checker::Handle>(checker::Options{
        .client = server_->NewClient(),
        .server = server.empty() ? "https://" + server_->Host() : server,
        .currentVersion = "v2.15.6",
        .clock = &clock_,
        .keys = &keys_,
        .downloadBase = dir_ / "tmp",
    });
    return *checker_;
  }

  // The arguments the probe installer ran with, or nullopt if it did not run within the time.
  std::optional<std::string> InstallerRan(std::chrono::milliseconds within) const {
    // A zero timeout only tests whether the event is already set.
    if (WaitForSingleObject(ran_, static_cast<DWORD>(within.count())) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    return ReadFile(dir_ / "ran.txt");
  }

  // Counts SetUp calls, so each test's event name is one no earlier test in this process used.
  static inline int runs_ = 0;
  testkit::TempDir dir_{"checker_test"};
  std::unique_ptr<RemoteDevServer> server_;
  packager::Keys keys_;
  std::string installer_;
  HANDLE ran_ = nullptr;
  std::shared_ptr<svclog::MemoryLogger> log_ = std::make_shared<svclog::MemoryLogger>();
  clockx::ManualClock clock_;
  testkit::RootContext root_;
  const contextx::Sync& ctx_ = root_.Ctx();
  std::unique_ptr<checker::Handle> checker_;
};

TEST_F(CheckerTest, GoodSignatureStartsTheSavedInstallerSilently) {
  auto err = Checker().CheckForUpdates(ctx_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(InstallerRan(seconds(30)), "/S");

  // Compared through EXPECT_TRUE, so a mismatch does not print the whole binary.
  EXPECT_TRUE(ReadFile(Saved()) == installer_);
  EXPECT_EQ(log_->Count("Update found: v2.15.6 -> v2.16.0"), 1U);
  EXPECT_EQ(log_->Count("Update started: " + Saved().string()), 1U);

  // Signature first, then the installer; every request with the program's User-Agent.
  auto journal = server_->Journal();
  ASSERT_TRUE(journal) << journal.error().Message();
  std::vector<std::string> targets;
  for (const auto& e : *journal) {
    if (!e.target.starts_with("/oskel-desktop/")) continue;  // the test's own publishing
    targets.push_back(e.target);
    EXPECT_EQ(e.userAgents, std::vector<std::string>{"Vantoro Kestrow Desktop/v2.15.6"});
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/oskel-desktop/updates.json",
                                               "/oskel-desktop/rel/v2.16.0/setup.exe.sig",
                                               "/oskel-desktop/rel/v2.16.0/setup.exe"}));
}

TEST_F(CheckerTest, BadSignatureIsLoggedAsUpdateErrorAndNothingStarts) {
  struct Case {
    const char* name;
    std::string installer;
    std::string signature;
  };
  // A signer whose certificate was never loaded into keys_.
  const packagertest::Signer stranger;
  const Case cases[] = {
      {"InstallerChangedAfterSigning", installer_ + "tampered", ReleaseKey().Sign(installer_)},
      {"SignedByAnUntrustedKey", installer_, stranger.Sign(installer_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<svclog::MemoryLogger>();
    svclog::Set(log_);
    // Republished per case, so each case's installer and signature replace the last.
    Publish(kManifest, c.installer, c.signature);
    auto& checker = Checker();
    checker.Start();
    // Waits until the new loop has made its ticker before the clock moves.
    clock_.WaitForPending(1);
    clock_.Advance(checker::kPeriod - seconds(1));
    EXPECT_EQ(log_->Count("Checking for updates"), 0U) << "the first check comes one period late";
    clock_.Advance(seconds(1));
    ASSERT_TRUE(log_->WaitFor("Update error"));
    // This case's loop ends here, before the next case starts its own.
    checker.Stop();
    auto records = log_->Records();
    EXPECT_EQ(records.back().id, svclog::kErrorEvent);
    EXPECT_EQ(records.back().text, "Update error: error verifying signature for " +
                                       Saved().string() + ": invalid signature");
    EXPECT_EQ(log_->Count("Update started"), 0U);
    // The event stays unset, since the installer is never started.
    EXPECT_EQ(InstallerRan(std::chrono::milliseconds(300)), std::nullopt);
  }
}

TEST_F(CheckerTest, FailuresEndTheCheckWithTheirReason) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;  // start of the error text; empty: no error
  };
  const std::string installerUrl = Url(kInstallerPath);
  const Case cases[] = {
      {"StatusOfManifestNotExaminedButBodyMustParse",
       [&] {
         // A 503 with an HTML body; the status is not examined, so the error comes from parsing.
         ASSERT_FALSE(
             server_->FailNext("/oskel-desktop/updates.json", 503, 1, "<html>busy</html>"));
       },
       "failed to parse update JSON: "},
      {"NoNewerVersion",
       [&] {
         ASSERT_FALSE(server_->PublishDownload("updates.json",
                                               R"({"v2.15.6":{"windows/amd64":"a.exe"}})"));
       },
       ""},
      {"SignatureMissing",
       [&] {
         // The manifest points at a path with nothing published, so the signature request gets 404
         // and the installer is never requested.
         ASSERT_FALSE(server_->PublishDownload(
             "updates.json", R"({"v2.16.0":{"windows/amd64":"rel/none/setup.exe"}})"));
       },
       "bad status code " + Url("rel/none/setup.exe") + ".sig: 404"},
      {"InstallerFails",
       [&] {
         // The installer request fails with 500 after its signature has downloaded.
         ASSERT_FALSE(
             server_->FailNext("/oskel-desktop/" + std::string(kInstallerPath), 500));
       },
       "bad status code " + installerUrl + ": 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<svclog::MemoryLogger>();
    svclog::Set(log_);
    // Republished per case, so one case's manifest does not reach the next.
    Publish(kManifest, installer_, ReleaseKey().Sign(installer_));
    c.arrange();
    auto err = Checker().CheckForUpdates(ctx_);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(log_->Count("No update available"), 1U);
    } else {
      EXPECT_TRUE(err && err.Message().starts_with(c.want)) << (err ? err.Message() : "no error");
    }
    EXPECT_EQ(log_->Count("Update started"), 0U);
  }
  // A zero wait: the event is still unset after every case, so none of them started the probe.
  EXPECT_EQ(InstallerRan(std::chrono::milliseconds(0)), std::nullopt);
  // Port 1 on loopback: the connection fails, so the error comes from the manifest request itself.
  auto err = Checker("https://127.0.0.1:1").CheckForUpdates(ctx_);
  EXPECT_TRUE(err && err.Message().starts_with("failed to download update JSON: "))
      << (err ? err.Message() : "no error");
}

TEST_F(CheckerTest, StopEndsACheckHeldByTheServerAndStartBeginsANewPeriod) {
  auto& c = Checker();
  c.Start();
  clock_.WaitForPending(1);
  // From here the server holds requests without answering; an empty error means the call
  // succeeded.
  ASSERT_FALSE(server_->Hang());
  clock_.Advance(checker::kPeriod);
  // One request, the manifest's, is held, so a check is in progress when Stop is called.
  ASSERT_FALSE(server_->WaitHeld(1));
  c.Stop();  // returns although the server never answers
  // No timer remains once the cancelled loop has ended.
  EXPECT_EQ(clock_.Pending(), 0U);
  // Held requests are released, so the later check is answered.
  ASSERT_FALSE(server_->Resume());

  c.Start();
  clock_.WaitForPending(1);
  // Exactly one ticker, the new loop's.
  EXPECT_EQ(clock_.Pending(), 1U);
  clock_.Advance(checker::kPeriod);
  ASSERT_TRUE(log_->WaitFor("Update started"));
  EXPECT_EQ(InstallerRan(seconds(30)), "/S");
}

}  // namespace
