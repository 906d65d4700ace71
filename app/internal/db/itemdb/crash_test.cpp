// Kills a process that writes to the database in a loop and checks what the next open finds.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "app/internal/db/itemdb/itemdb.h"
#include "app/internal/db/itemdb/test_util.h"

extern char** environ;

namespace itemdb {
namespace {

constexpr const char* kChildDBEnv = "ITEMDB_CRASH_CHILD_BASE";
constexpr const char* kChildFDEnv = "ITEMDB_CRASH_CHILD_FD";
constexpr int kFolders = 20;

model::FileSystemItem item(bool dir, std::uint64_t size) {
  model::FileSystemItem it;
  it.Dir = dir;
  it.Size = size;
  it.ModifiedAt = model::Timestamp::FromUnix(1'700'000'000 + static_cast<std::int64_t>(size), 0);
  return it;
}

std::string folderPath(int f) {
  return "/f" + std::to_string(f);
}
std::string filePath(int i) {
  return folderPath(i % kFolders) + "/n" + std::to_string(i);
}

// Runs only inside the child process started below: writes until it is killed, reporting each
// finished operation with one byte on the pipe.
TEST(CrashWriterChild, WritesUntilKilled) {
  const char* base = std::getenv(kChildDBEnv);
  const char* fdText = std::getenv(kChildFDEnv);
  if (base == nullptr || fdText == nullptr) GTEST_SKIP() << "runs as the crash test's child";
  const int fd = std::atoi(fdText);
  auto db = NewUserDB("A", base);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  idb::DB& d = **db;
  for (int i = 0;; ++i) {
    if (i < kFolders) {
      ASSERT_TRUE(d.CreateFileSystemItem(folderPath(i), item(true, 0)).has_value());
    } else {
      ASSERT_TRUE(d.CreateFileSystemItem(filePath(i), item(false, static_cast<std::uint64_t>(i)))
                      .has_value());
      if (i % 7 == 0) (void)d.UpdateFileSystemItem(filePath(i), {.Size = 1u});
      if (i % 11 == 0) (void)d.DeleteFileSystemItem(filePath(i - kFolders));
      if (i % 13 == 0) {
        (void)d.MoveItem(filePath(i - 2 * kFolders),
                         folderPath((i + 1) % kFolders) + "/m" + std::to_string(i),
                         idb::MoveItemFlags::MoveItemUpdatePath);
      }
    }
    const char byte = 'x';
    ASSERT_EQ(write(fd, &byte, 1), 1);
  }
}

TEST(CrashTest, DatabaseOpensAndDecodesAfterTheWriterIsKilled) {
  testing::TempDir dir;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildDBEnv) + "=" + dir.base());
  env.push_back(std::string(kChildFDEnv) + "=" + std::to_string(fds[1]));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=CrashWriterChild.WritesUntilKilled";
  char* argv[] = {exe.data(), filter.data(), nullptr};

  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  close(fds[1]);

  // Let it get well into its stream of writes, then kill it mid-stride.
  constexpr int kOps = 3000;
  int seen = 0;
  char buf[256];
  while (seen < kOps) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    seen += static_cast<int>(n);
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  ASSERT_GE(seen, kOps) << "the writer stopped early";
  ASSERT_TRUE(WIFSIGNALED(status));

  clockx::ManualClock clock;
  auto db = NewUserDB("A", dir.base(), clock);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  int files = 0;
  int folders = 0;
  std::function<void(const std::string&)> walk = [&](const std::string& path) {
    auto it = (*db)->GetFileSystemItem(path);
    if (!it) {
      // An entry whose record was lost is repaired and reported as missing.
      EXPECT_TRUE(errorx::Is(it.error(), idb::ErrFsItemNotFound)) << it.error().Message();
      return;
    }
    (it->Dir ? folders : files)++;
    for (const auto& [name, child] : it->Children) walk((path == "/" ? "" : path) + "/" + name);
  };
  walk("/");
  ASSERT_TRUE((*db)->Close().has_value());
  EXPECT_EQ(folders, kFolders + 1);
  EXPECT_GT(files, 0);

  // Every record in the file decodes, including those no entry refers to any more.
  const auto items = testing::RawItems(dir.dbPath());
  EXPECT_GE(items.size(), static_cast<std::size_t>(files + folders));
}

}  // namespace
}  // namespace itemdb
