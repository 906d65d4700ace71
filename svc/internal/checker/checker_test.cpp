/*
 * Linux tests of the checker against an in-process development server, with a manual clock driving
 * the loop and a shell script as the installer. The script writes its arguments into a FIFO, so
 * InstallerRan learns both that it ran and with what arguments without sleeping. Each test builds
 * its Handle through Checker, which points it at the test server, the test keys and a download
 * base inside the test's temporary folder; the manifest, installer and signature are published in
 * SetUp and again before each table case.
 */
#include "svc/internal/checker/checker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "svc/internal/log/log.h"
#include "svc/internal/packager/packagertest/packagertest.h"
#include "tools/testkit/server.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::string ReadFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::string out;
  char buf[4096];
  // read fails on the last partial block but still sets gcount, so that tail is appended before
  // the loop ends.
  while (f.read(buf, sizeof buf) || f.gcount() > 0)
    out.append(buf, static_cast<std::size_t>(f.gcount()));
  return out;
}

const packagertest::Signer& ReleaseKey() {
  // Made once per test program; SetUp loads its certificate as the keys the checker trusts.
  static const packagertest::Signer signer;
  return signer;
}

// From current version v2.15.6 the tests expect v2.16.0 to be chosen, whose windows/amd64 entry is
// kInstallerPath.
constexpr const char* kManifest =
    R"({"latest":{"windows/amd64":"rel/v9.9.9/setup.exe"},
        "v2.15.7":{"windows/amd64":"rel/v2.15.7/setup.exe"},
        "v2.16.0":{"windows/amd64":"rel/v2.16.0/setup.exe","linux/amd64":"x"},
        "v3.0.0":{"windows/amd64":"rel/v3.0.0/setup.exe"}})";
constexpr const char* kInstallerPath = "rel/v2.16.0/setup.exe";

class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "tmp");
    auto s = testkit::DevServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    keys_ = packager::Keys::Load(ReleaseKey().CertificatePem());
    // A FIFO rather than a file: opening it for writing blocks until a reader opens it, and end of
    // data shows the script has finished writing.
    ASSERT_EQ(::mkfifo(RanPipe().c_str(), 0600), 0);
    // The test installer reports its arguments through the pipe, so the test waits for it
    // without sleeping.
    installer_ = "#!/bin/sh\nprintf '%s' \"$*\" > '" + RanPipe().string() + "'\n";
    Publish(kManifest, installer_, ReleaseKey().Sign(installer_));
    svclog::Set(log_);
  }
  void TearDown() override {
    // The Handle goes first, stopping any loop, before the logger it writes to is removed.
    checker_.reset();
    svclog::Set(nullptr);
  }

  fs::path RanPipe() const { return dir_ / "ran"; }
  // The checker saves into its own folder under downloadBase, here dir_/tmp.
  fs::path Saved() const { return dir_ / "tmp" / "vantoro-updater" / "setup.exe"; }
  std::string Url(const std::string& rel) const {
    return "https://" + server_->Host() + "/oskel-desktop/" + rel;
  }

  // Publishes at the paths the checker requests; tests pass a changed installer or manifest to
  // arrange failures.
  void Publish(const std::string& manifest, const std::string& installer,
               const std::string& signature) {
    server_->Server().downloads().Publish("updates.json", manifest);
    server_->Server().downloads().Publish(kInstallerPath, installer);
    server_->Server().downloads().Publish(std::string(kInstallerPath) + ".sig", signature);
  }

  // Each call replaces the previous Handle, whose destructor stops its loop; a non-empty server
  // overrides the test server's address.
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

  // The arguments the test installer ran with, or nullopt if it did not run within the time.
  std::optional<std::string> InstallerRan(std::chrono::milliseconds within) const {
    // A non-blocking open succeeds with no writer yet; if the script never runs, poll times out
    // and the result is nullopt.
    int fd = ::open(RanPipe().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string got;
    pollfd p{fd, POLLIN, 0};
    bool ran = ::poll(&p, 1, static_cast<int>(within.count())) > 0;
    char buf[256];
    ssize_t n;
    // read returns 0 only once the script has closed its end, so everything it printed has been
    // collected.
    while (ran && (n = ::read(fd, buf, sizeof buf)) != 0) {
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
      } else if (errno == EAGAIN) {
        ::poll(&p, 1, 10000);  // the writer has not closed yet
      } else {
        break;
      }
    }
    ::close(fd);
    if (!ran) return std::nullopt;
    return got;
  }

  testkit::TempDir dir_{"checker_test"};
  std::unique_ptr<testkit::DevServer> server_;
  packager::Keys keys_;
  std::string installer_;
  std::shared_ptr<svclog::MemoryLogger> log_ = std::make_shared<svclog::MemoryLogger>();
  clockx::ManualClock clock_;
  testkit::RootContext root_;
  // Bound after root_ exists, since members are initialised in declaration order.
  const contextx::Sync& ctx_ = root_.Ctx();
  // Declared last so it is destroyed first, before the clock, keys and server it uses.
  std::unique_ptr<checker::Handle> checker_;
};

TEST_F(CheckerTest, GoodSignatureStartsTheSavedInstallerSilently) {
  auto err = Checker().CheckForUpdates(ctx_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(InstallerRan(std::chrono::seconds(30)), "/S");

  EXPECT_EQ(ReadFile(Saved()), installer_);
  EXPECT_EQ(log_->Count("Update found: v2.15.6 -> v2.16.0"), 1U);
  EXPECT_EQ(log_->Count("Update started: " + Saved().string()), 1U);
  EXPECT_EQ(log_->Count("Current version: v2.15.6"), 1U);

  // Signature first, then the installer; every request with the program's User-Agent.
  std::vector<std::string> targets;
  for (const auto& e : server_->Server().journal().Entries()) {
    targets.push_back(e.target);
    EXPECT_EQ(e.userAgents, std::vector<std::string>{"Vantoro Kestrow Desktop/v2.15.6"});
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/oskel-desktop/updates.json",
                                               "/oskel-desktop/rel/v2.16.0/setup.exe.sig",
                                               "/oskel-desktop/rel/v2.16.0/setup.exe"}));
}

TEST_F(CheckerTest, BadSignatureIsLoggedAsUpdateErrorAndNothingStarts) {
  // The installer changes after signing, so verification fails although the download completes.
  Publish(kManifest, installer_ + "# tampered\n", ReleaseKey().Sign(installer_));
  Checker().Start();
  // Waits until the loop has made its ticker, so the advances below reach it.
  clock_.WaitForPending(1);
  clock_.Advance(checker::kPeriod - seconds(1));
  EXPECT_EQ(log_->Count("Checking for updates"), 0U) << "the first check comes one period late";
  clock_.Advance(seconds(1));
  ASSERT_TRUE(log_->WaitFor("Update error"));
  auto records = log_->Records();
  EXPECT_EQ(records.back().id, svclog::kErrorEvent);
  EXPECT_EQ(records.back().text, "Update error: error verifying signature for " + Saved().string() +
                                     ": invalid signature");
  EXPECT_EQ(log_->Count("Update started"), 0U);
  // A short wait suffices: after a failed verification Start is never called, so nothing opens the
  // FIFO.
  EXPECT_EQ(InstallerRan(std::chrono::milliseconds(300)), std::nullopt);
}

TEST_F(CheckerTest, FailuresEndTheCheckWithTheirReason) {
  struct Case {
    const char* name;
    std::function<void(devserver::Server&)> arrange;
    std::string want;  // start of the error text; empty: no error
  };
  const std::string installerUrl = Url(kInstallerPath);
  const Case cases[] = {
      {"StatusOfManifestNotExaminedButBodyMustParse",
       [](devserver::Server& s) {
         // A 503 with an HTML body; as the status is not examined, the failure surfaces as a parse
         // error.
         s.faults().FailNext("/oskel-desktop/updates.json", 503, 1, "<html>busy</html>");
       },
       "failed to parse update JSON: "},
      {"NoNewerVersion",
       [](devserver::Server& s) {
         // A manifest listing only the current version: no target and no error.
         s.downloads().Publish("updates.json", R"({"v2.15.6":{"windows/amd64":"a.exe"}})");
       },
       ""},
      {"SignatureMissing",
       [](devserver::Server& s) { s.downloads().Remove(std::string(kInstallerPath) + ".sig"); },
       "bad status code " + installerUrl + ".sig: 404"},
      {"InstallerFails",
       [](devserver::Server& s) {
         s.faults().FailNext("/oskel-desktop/" + std::string(kInstallerPath), 500);
       },
       "bad status code " + installerUrl + ": 500"},
      {"FileNameLeavesTheFolder",
       [](devserver::Server& s) {
         // The installer path "rel/.." has the name ".."; the files are published so that only the
         // name check can fail this case.
         s.downloads().Publish("updates.json", R"({"v2.16.0":{"windows/amd64":"rel/.."}})");
         s.downloads().Publish("rel/...sig", "x");
         s.downloads().Publish("rel/..", "x");
       },
       "failed to create update file: invalid installer file name \"..\""},
  };
  for (const auto& c : cases) {
    // A fresh logger per case, so the counts see only this case.
    log_ = std::make_shared<svclog::MemoryLogger>();
    svclog::Set(log_);
    Publish(kManifest, installer_, ReleaseKey().Sign(installer_));
    c.arrange(server_->Server());
    auto err = Checker().CheckForUpdates(ctx_);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(log_->Count("No update available"), 1U) << c.name;
    } else {
      EXPECT_TRUE(err && err.Message().starts_with(c.want))
          << c.name << ": " << (err ? err.Message() : "no error");
    }
    EXPECT_EQ(log_->Count("Update started"), 0U) << c.name;
    // Faults set by one case must not carry into the next.
    server_->Server().faults().Clear();
  }
  // Port 1 on loopback: the connection fails, so the error comes from the manifest request itself.
  auto err = Checker("https://127.0.0.1:1").CheckForUpdates(ctx_);
  EXPECT_TRUE(err && err.Message().starts_with("failed to download update JSON: "));
}

TEST_F(CheckerTest, LinkInPlaceOfTheInstallerIsNotFollowed) {
  fs::create_directories(Saved().parent_path());
  // Only the owner may write, so the folder itself is accepted and the link is what must be
  // refused.
  fs::permissions(Saved().parent_path(), fs::perms::owner_all);
  std::ofstream(dir_ / "victim") << "keep";
  // A symbolic link at the installer's path leading outside the folder; writing through it would
  // overwrite victim.
  fs::create_symlink(dir_ / "victim", Saved());
  auto err = Checker().CheckForUpdates(ctx_);
  EXPECT_TRUE(err && err.Message().starts_with("failed to create update file: "))
      << (err ? err.Message() : "no error");
  // The refused write left the link's target untouched.
  EXPECT_EQ(ReadFile(dir_ / "victim"), "keep");
}

TEST_F(CheckerTest, DownloadFolderWritableByOthersIsRefused) {
  fs::create_directories(Saved().parent_path());
  // perms::all (0777) lets any account write into the folder.
  fs::permissions(Saved().parent_path(), fs::perms::all);
  auto err = Checker().CheckForUpdates(ctx_);
  EXPECT_TRUE(err && err.Message().find("can be written by other accounts") != std::string::npos)
      << (err ? err.Message() : "no error");
  // Refused before the installer file is created.
  EXPECT_FALSE(fs::exists(Saved()));
}

TEST_F(CheckerTest, StopEndsACheckHeldByTheServerAndStartBeginsANewPeriod) {
  auto& c = Checker();
  c.Start();
  clock_.WaitForPending(1);
  // From here the server holds requests without answering.
  server_->Server().faults().Hang();
  clock_.Advance(checker::kPeriod);
  // The manifest request is held, so a check is in progress when Stop is called.
  ASSERT_TRUE(server_->Server().faults().WaitHeld(1));
  c.Stop();  // returns although the server never answers
  // No timer remains: the ticker ended with the cancelled loop.
  EXPECT_EQ(clock_.Pending(), 0U);
  server_->Server().faults().Resume();

  c.Start();
  c.Start();  // a second Start while running changes nothing
  clock_.WaitForPending(1);
  // Exactly one ticker, from the first of the two Starts.
  EXPECT_EQ(clock_.Pending(), 1U);
  clock_.Advance(checker::kPeriod);
  ASSERT_TRUE(log_->WaitFor("Update started"));
  EXPECT_EQ(InstallerRan(std::chrono::seconds(30)), "/S");
}

}  // namespace
