// Crash loop: the `kestrow` program is killed with SIGKILL at random moments of a busy
// synchronisation and started again, many times over, while files are created on both sides
// (before each start, while it runs, and while it is dead). A final run then synchronises to
// rest, and the end state must hold every file exactly once on both sides: the local tree, the
// remote tree and the item database agree, and the names on each side are exactly the planted
// ones plus the created ones (no file lost, no conflict copy or second copy made).
//
// The moments are drawn from a seeded generator; the seed is printed so that a failing run can
// be replayed with KESTROW_CRASH_SEED=<seed>. KESTROW_CRASH_KILLS sets the number of kills (20
// by default, which keeps the test within about three minutes; a longer run takes a larger
// number).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/devserver/seed.h"
#include "tools/synctest/fixture.h"

namespace kestrow {
namespace {

namespace fs = std::filesystem;
using synctest::Fixture;

constexpr int kDefaultKills = 20;
// The planted drive beyond the sample: enough files that the first runs are killed in the
// middle of creating placeholders and committing records.
constexpr int kRemoteFolders = 8;
constexpr int kFilesPerFolder = 25;

// Faults of the client that this test shows and that are not mended yet; while the text is
// set the test is reported as skipped with it instead of failing the suite.
constexpr const char* kKnownFault = "";

unsigned long EnvNumber(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  return *end == '\0' ? n : fallback;
}

std::string FolderName(int i) {
  return "/home/Remote " + std::to_string(i);
}

devserver::Seed BusyDrive() {
  devserver::Seed s = devserver::SampleDrive();
  for (int i = 0; i < kRemoteFolders; ++i) {
    s.folders.push_back(FolderName(i));
    for (int j = 0; j < kFilesPerFolder; ++j) {
      s.files.push_back({FolderName(i) + "/planted " + std::to_string(j) + ".txt",
                         "planted " + std::to_string(i) + "/" + std::to_string(j) + "\n"});
    }
  }
  return s;
}

// Paths of a tree in the synchronised part of the drive, without the "desktop.ini" files that
// the client writes into special folders. Conflict copies are kept: they are duplicates.
std::set<std::string> Names(const synctest::Tree& tree) {
  std::set<std::string> out;
  for (const auto& [path, item] : tree) {
    if (!synctest::InSyncScope(path)) continue;
    if (fs::path(path).filename() == "desktop.ini") continue;
    out.insert(path);
  }
  return out;
}

std::vector<std::string> Difference(const std::set<std::string>& a,
                                    const std::set<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// The client's log entries at Warn level and above, which say what went wrong on the way.
void PrintLogErrors(const Fixture& f) {
  std::ifstream log(f.Home() / "Vantoro-Drive" / (f.User() + "-kestrow.log"));
  std::string line;
  int shown = 0;
  while (std::getline(log, line) && shown < 200) {
    // Conflicts are Info entries, and they are what a duplicate usually comes from.
    if (line.find("\tERROR\t") == std::string::npos && line.find("\tWARN\t") == std::string::npos &&
        line.find("Conflict at") == std::string::npos) {
      continue;
    }
    if (line.find("Setting pin state") != std::string::npos) continue;
    std::cout << line << "\n";
    ++shown;
  }
}

// Creates files on both sides and remembers their paths and contents.
class Creator {
 public:
  Creator(Fixture& f, std::mt19937& rng) : f_(f), rng_(rng) {}

  // A file on the server, as another device would upload it.
  void Remote() {
    const std::string path = folder() + "/remote " + std::to_string(++count_) + ".txt";
    std::string text = content(path);
    ASSERT_FALSE(f_.WriteRemote(path, text)) << path;
    made_[path] = std::move(text);
  }

  // A file in the local tree, as another program would write it: into a folder that the client
  // has already made, so that only files are new. Nothing when no such folder exists yet.
  void Local() {
    std::vector<std::string> made;
    for (int i = 0; i < kRemoteFolders; ++i) {
      if (fs::is_directory(f_.Root() / FolderName(i).substr(1))) made.push_back(FolderName(i));
    }
    if (fs::is_directory(f_.Root() / "home")) made.push_back("/home");
    if (made.empty()) return;
    const std::string& parent = made[pick(made.size())];
    const std::string path = parent + "/local " + std::to_string(++count_) + ".txt";
    std::string text = content(path);
    ASSERT_FALSE(f_.WriteLocal(path, text)) << path;
    made_[path] = std::move(text);
  }

  void Some(int remote, int local) {
    for (int i = 0; i < remote; ++i) Remote();
    for (int i = 0; i < local; ++i) Local();
  }

  const std::map<std::string, std::string>& Made() const { return made_; }

 private:
  std::string folder() { return FolderName(static_cast<int>(pick(kRemoteFolders))); }
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  // Sizes up to 256 KiB, so that some transfers are still running when the client is killed.
  std::string content(const std::string& path) {
    std::string text = path + "\n";
    const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 256 * 1024)(rng_);
    while (text.size() < size) text += std::to_string(text.size()) + " ";
    return text;
  }

  Fixture& f_;
  std::mt19937& rng_;
  int count_ = 0;
  std::map<std::string, std::string> made_;
};

TEST(CrashLoopTest, KilledAtRandomMomentsLosesAndDuplicatesNothing) {
  if (*kKnownFault != '\0') GTEST_SKIP() << "known fault: " << kKnownFault;
  const unsigned long kills = EnvNumber("KESTROW_CRASH_KILLS", kDefaultKills);
  const unsigned long seed = EnvNumber("KESTROW_CRASH_SEED", std::random_device{}());
  std::cout << "crash loop: seed " << seed << ", " << kills << " kills (replay with "
            << "KESTROW_CRASH_SEED=" << seed << ")" << std::endl;
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("KESTROW_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));

  auto started = Fixture::Start({.seed = BusyDrive(), .client = KESTROW_PROGRAM});
  ASSERT_TRUE(started) << started.error().Message();
  Fixture& f = **started;
  auto planted = f.Remote();
  ASSERT_TRUE(planted) << planted.error().Message();
  const std::set<std::string> before = Names(*planted);

  Creator create(f, rng);
  // Kill moments from just after the start (the session being set up) to well into the
  // downloads and uploads.
  std::uniform_int_distribution<int> moment(100, 6000);
  int duringWork = 0;  // kills that came while the client was carrying changes over
  for (unsigned long round = 1; round <= kills; ++round) {
    create.Some(2, 2);  // while the client is not running
    if (HasFatalFailure()) return;
    auto client = f.StartClient(f.SyncArgs());
    ASSERT_TRUE(client) << client.error().Message();
    const auto at = std::chrono::milliseconds(moment(rng));
    std::this_thread::sleep_for(at / 2);
    create.Some(2, 2);  // while it runs
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(at - at / 2);
    (*client)->Signal(SIGKILL);
    if ((*client)->Output().find("items waiting") != std::string::npos) ++duringWork;
    const int code = (*client)->Wait(std::chrono::seconds(30));
    ASSERT_EQ(code, 128 + SIGKILL) << "round " << round << ": the client ended by itself:\n"
                                   << (*client)->Output();
  }
  std::cout << "crash loop: " << duringWork << " of " << kills
            << " kills came while changes were being carried over" << std::endl;
  create.Some(3, 3);
  if (HasFatalFailure()) return;

  // The last run synchronises everything and is stopped cleanly.
  auto client = f.StartWatching(std::chrono::seconds(180));
  ASSERT_TRUE(client) << client.error().Message();
  auto code = Fixture::StopClient(**client);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 0) << (*client)->Output();

  std::set<std::string> expected = before;
  for (const auto& [path, unused] : create.Made()) {
    expected.insert(path);
    for (fs::path p = fs::path(path).parent_path(); p != "/"; p = p.parent_path()) {
      expected.insert(p.string());
    }
  }
  auto local = f.Local();
  auto remote = f.Remote();
  auto db = f.Database();
  ASSERT_TRUE(local) << local.error().Message();
  ASSERT_TRUE(remote) << remote.error().Message();
  ASSERT_TRUE(db) << db.error().Message();
  for (const auto& [side, tree] :
       {std::pair{"local", &*local}, std::pair{"remote", &*remote}, std::pair{"database", &*db}}) {
    const auto names = Names(*tree);
    EXPECT_EQ(Difference(expected, names), std::vector<std::string>{})
        << "lost on the " << side << " side";
    EXPECT_EQ(Difference(names, expected), std::vector<std::string>{})
        << "unexpected on the " << side << " side (duplicates or conflict copies)";
  }
  EXPECT_EQ(f.Agreement(), std::vector<std::string>{}) << (*client)->Output();
  if (HasFailure()) {
    PrintLogErrors(f);
    // The whole log, the database and the sync root tell how the failure came about.
    f.KeepHome();
    std::cout << "kept the client's home folder: " << f.Home().string() << std::endl;
  }
  // Content: every created file holds on the server exactly what was written on its side (the
  // agreement above compares the local data with the server's).
  for (const auto& [path, written] : create.Made()) {
    auto text = f.ReadRemote(path);
    ASSERT_TRUE(text) << path;
    EXPECT_TRUE(*text == written) << path << ": " << text->size() << " bytes on the server, "
                                  << written.size() << " written";
  }
}

}  // namespace
}  // namespace kestrow
