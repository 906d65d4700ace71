// Kills a process in the middle of a walk, or right after one returned, and checks what the
// database holds when it is opened again.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "app/internal/controller/user/discover/discover.h"
#include "app/internal/db/itemdb/itemdb.h"
#include "tools/testkit/testkit.h"

extern char** environ;

namespace discover {
namespace {

namespace fs = std::filesystem;

// Set only for the child: the drive folder, the database folder and the pipe's write end. The
// child test skips when any is missing.
constexpr const char* kDriveEnv = "WALK_CRASH_CHILD_DRIVE";
constexpr const char* kDBEnv = "WALK_CRASH_CHILD_DB";
constexpr const char* kFDEnv = "WALK_CRASH_CHILD_FD";
// 200 folders of 20 files each under /home. The walk answers 202 folders (root, /home and the
// 200), enough to kill it well before the end.
constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 20;

// A handle built as the program builds it, over the database at dbBase. It is made in the child to
// walk, and in the parent to read or walk again.
struct walkSession {
  walkSession(const std::string& drive, const std::string& dbBase,
              std::function<void(std::int64_t, std::int64_t)> status) {
    auto opened = itemdb::NewUserDB("A", dbBase);
    EXPECT_TRUE(opened.has_value()) << opened.error().Message();
    db = std::move(*opened);
    pathx = path::New("user-1", drive);
    sh = shell::New(root.Ctx(), *pathx, "user-1", nullptr);
    hydration =
        queuex::NewQueue<std::string, std::string>(root.Ctx(), {.Delay = std::chrono::seconds(4)});
    auto made = New(root.Ctx(), Options{.db = db.get(),
                                        .pathx = pathx.get(),
                                        .sub = "user-1",
                                        .hydrationChecks = hydration,
                                        .status = std::move(status),
                                        .sh = sh});
    EXPECT_TRUE(made.has_value());
    d = std::move(*made);
  }
  errorx::Error Walk() { return d->Walk(root.Ctx(), pathx->NewRemotePath("/")); }

  testkit::RootContext root;
  std::unique_ptr<idb::DB> db;
  std::unique_ptr<path::Path> pathx;
  std::shared_ptr<shell::Shell> sh;
  std::shared_ptr<StringQueue> hydration;
  std::unique_ptr<Handle> d;
};

// Runs only inside the child process started below: walks once, reporting each folder done
// with a 'p' on the pipe and the return of the walk with a 'D', then waits to be killed.
TEST(WalkCrashChild, WalksUntilKilled) {
  const char* drive = std::getenv(kDriveEnv);
  const char* db = std::getenv(kDBEnv);
  const char* fdText = std::getenv(kFDEnv);
  if (drive == nullptr || db == nullptr || fdText == nullptr) {
    GTEST_SKIP() << "runs as the walk crash test's child";
  }
  const int fd = std::atoi(fdText);
  // Writes one 'p' per progress report, which the coordinator makes once per answered folder.
  walkSession s(drive, db, [fd](std::int64_t, std::int64_t) { (void)!write(fd, "p", 1); });
  ASSERT_FALSE(s.Walk());
  (void)!write(fd, "D", 1);
  // Stays alive after the walk, so the kill, not an exit, ends the child in both tests.
  for (;;) pause();
}

class WalkCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int d = 0; d < kFolders; ++d) {
      const fs::path folder = tmp_ / "drive" / "home" / ("d" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        std::ofstream(folder / ("f" + std::to_string(f)), std::ios::binary) << d << "/" << f;
      }
    }
  }

  // Starts the child, reads its pipe until stop(bytes) holds, kills it without warning.
  void walkAndKill(const std::function<bool(const std::string&)>& stop) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<std::string> env;
    // The child gets the parent's whole environment plus the three variables below.
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kDriveEnv) + "=" + tmp_.Join("drive"));
    env.push_back(std::string(kDBEnv) + "=" + tmp_.Join("A"));
    env.push_back(std::string(kFDEnv) + "=" + std::to_string(fds[1]));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Reruns this same test binary, filtered to the child test.
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=WalkCrashChild.WalksUntilKilled";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    // The parent keeps only the read end, so read returns 0 once the child, the last writer, is
    // gone.
    close(fds[1]);
    std::string seen;
    char buf[256];
    while (!stop(seen)) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      // End of the pipe or a read error: the child ended before stop held, which the assertion
      // below reports.
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    // SIGKILL gives the child no chance to finish or flush anything, as a crash would.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    ASSERT_TRUE(stop(seen)) << "the walk stopped early: " << seen.size() << " reports";
  }

  // Every item on disk that the database does not hold, or holds as anything but uncommitted.
  std::vector<std::string> notRecorded(idb::DB& db) {
    std::vector<std::string> missing;
    const fs::path drive = tmp_ / "drive";
    for (const auto& e : fs::recursive_directory_iterator(drive)) {
      // Remote paths start with a slash and use forward slashes. The drive folder itself, the
      // root, is not visited.
      const std::string remote = "/" + fs::relative(e.path(), drive).generic_string();
      auto it = db.GetFileSystemItem(remote);
      // A committed or awaiting-deletion flag counts too, since every item here is new and should
      // be uncommitted.
      if (!it || it->Commited != treesync::CommitedFlag::CommitedNo) missing.push_back(remote);
    }
    return missing;
  }

  testkit::TempDir tmp_{"walk-crash"};
};

TEST_F(WalkCrashTest, WalkThatReturnedHasEveryRecordCommitted) {
  // Killed only after the walk returned, so everything it wrote must already be in the file.
  walkAndKill([](const std::string& seen) { return seen.find('D') != std::string::npos; });
  walkSession s(tmp_.Join("drive"), tmp_.Join("A"), nullptr);
  EXPECT_EQ(notRecorded(*s.db), std::vector<std::string>{});
}

TEST_F(WalkCrashTest, KillInTheMiddleLosesNothingTheNextWalkDoesNotFindAgain) {
  // Killed after 20 folder answers, about a tenth of the walk.
  walkAndKill([](const std::string& seen) { return seen.size() >= kFolders / 10; });
  walkSession s(tmp_.Join("drive"), tmp_.Join("A"), nullptr);
  // The second walk must finish and find again whatever the killed walk had not stored.
  ASSERT_FALSE(s.Walk());
  EXPECT_EQ(notRecorded(*s.db), std::vector<std::string>{});
}

}  // namespace
}  // namespace discover
