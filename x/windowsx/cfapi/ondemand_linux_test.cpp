// Other programs reading and writing placeholders of a connected root on Linux: what they see
// must be the provider's bytes or an error, never zeros, and what the layer does must never
// look like their edits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "x/windowsx/cfapi/layer_linux.h"
#include "x/windowsx/cfapi/layer_test_fixture_linux.h"

extern char** environ;

namespace cfapi {
namespace {

using namespace testing_linux;

// A child process, ended (killed if need be) when the object goes.
class Child {
 public:
  explicit Child(pid_t pid)
      : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  [[nodiscard]] pid_t Pid() const { return pid_; }
  [[nodiscard]] bool Running() const {
    pollfd p{pidfd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  // The exit status once the child ends within `limit`; nothing if it does not (a hang).
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Kill() { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_;
  int pidfd_;
};

constexpr auto kChildLimit = std::chrono::seconds(30);

// A reader in a process of its own: reads [offset, offset + length) of path and exits with 0,
// or with the errno of the failed open or read. Only system calls run after the fork.
std::unique_ptr<Child> SpawnReader(const std::string& path, std::int64_t offset,
                                   std::int64_t length) {
  static char buf[1 << 20];
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(errno);
    for (std::int64_t done = 0; done < length;) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(sizeof buf, length - done));
      const ssize_t n = ::pread(fd, buf, want, offset + done);
      if (n < 0) ::_exit(errno);
      if (n == 0) break;
      done += n;
    }
    ::_exit(0);
  }
  return std::make_unique<Child>(pid);
}

// Runs a program with its output in outPath; the exit status, or nothing after a hang.
std::optional<int> RunProgram(const std::vector<std::string>& argv, const std::string& outPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  Child child(pid);
  return child.Wait(kChildLimit);
}

// Whether the process pid (not necessarily a child) ends within limit.
bool EndsWithin(pid_t pid, std::chrono::seconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) == 1;
  ::close(fd);
  return ended;
}

std::string ProviderBytes(std::int64_t offset, std::int64_t length) {
  std::string out(static_cast<std::size_t>(length), '\0');
  for (std::int64_t i = 0; i < length; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(ByteAt(offset + i));
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  return Contents(path);
}

timespec ModificationTime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

template <class T>
std::optional<T> RecvWithin(const chanx::Chan<T>& ch, std::chrono::seconds limit) {
  T got{};
  clockx::Timer bound = clockx::Real().NewTimer(limit);
  const int fired = chanx::Select({chanx::Recv(ch, &got), chanx::Recv(bound.C())});
  bound.Stop();
  if (fired != 0) return std::nullopt;
  return got;
}

class OnDemandTest : public LinuxLayerTest {
 protected:
  void SetUp() override {
    LinuxLayerTest::SetUp();
    if (HasFatalFailure()) return;
    if (!OnDemand()) {
      GTEST_SKIP() << "on-demand access events unavailable here: "
                   << CfOnDemandStatus(connection).Reason;
    }
    linux_layer::SetHookObserver({[this](pid_t pid) { waiting.Send(pid); },
                                  [this](const std::string& path) { modified.Send(path); }});
    char tmpl[] = "/tmp/cfapi-out-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    outside = tmpl;
  }

  void TearDown() override {
    linux_layer::SetHookObserver({});
    LinuxLayerTest::TearDown();
    std::error_code ec;
    if (!outside.empty()) fs::remove_all(outside, ec);
  }

  // Creates a placeholder with a known modification time, in sync.
  std::string CreateAt(const std::string& name, std::int64_t size) {
    CfPlaceholderCreateInfos entries(1);
    entries[0].RelativeFileName = name;
    entries[0].FsMetadata.FileSize = size;
    entries[0].FsMetadata.BasicInfo.LastWriteTime = TimePoint(std::chrono::seconds(1704067200));
    entries[0].FsMetadata.BasicInfo.FileAttributes = FileAttributeNormal;
    entries[0].Flags = CfPlaceholderCreateFlagMarkInSync;
    auto res = CfCreatePlaceholders(root, entries, CfCreateFlagNone);
    EXPECT_FALSE(res.Err) << res.Err.Message();
    return root + "/" + name;
  }

  std::vector<CfCallbackParametersFetchData> Fetches() {
    std::vector<CfCallbackParametersFetchData> out;
    while (auto p = provider.fetchParams.TryRecv()) out.push_back(*p);
    return out;
  }

  chanx::Chan<pid_t> waiting = chanx::Chan<pid_t>::Make(64);
  chanx::Chan<std::string> modified = chanx::Chan<std::string>::Make(64);
  std::string outside;
};

TEST_F(OnDemandTest, CatOfAPlaceholderReturnsExactlyTheProvidersBytes) {
  const std::int64_t size = 3 << 20;
  const std::string path = CreateAt("movie.bin", size);
  const std::string out = outside + "/cat.out";
  ASSERT_EQ(RunProgram({"cat", path}, out), 0);
  const std::string got = ReadFile(out);
  ASSERT_EQ(static_cast<std::int64_t>(got.size()), size);
  EXPECT_TRUE(got == ProviderBytes(0, size)) << "cat read other bytes than the provider's";
  EXPECT_EQ(Info(path).OnDiskDataSize, size);

  // The provider heard who read: cat, in a process of its own.
  auto info = provider.fetches.TryRecv();
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(info->ProcessInfo.has_value());
  EXPECT_NE(info->ProcessInfo->ProcessId, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(info->ProcessInfo->ImagePath.ends_with("/cat")) << info->ProcessInfo->ImagePath;
  EXPECT_EQ(info->NormalizedPath, path);

  // Once all is on disk, reading again asks nothing.
  ASSERT_EQ(RunProgram({"cat", path}, out), 0);
  EXPECT_FALSE(provider.fetches.TryRecv().has_value());
}

TEST_F(OnDemandTest, ReadingOneBlockFetchesOnlyTheRangeThatCoversIt) {
  const std::int64_t size = 3 << 20;
  const std::string path = CreateAt("db.bin", size);
  const std::string out = outside + "/block.out";
  ASSERT_EQ(
      RunProgram({"dd", "if=" + path, "of=" + out, "bs=4096", "skip=300", "count=1", "status=none"},
                 out + ".log"),
      0);
  EXPECT_TRUE(ReadFile(out) == ProviderBytes(300 * 4096, 4096))
      << "other bytes than the provider's";
  const auto fetched = Fetches();
  ASSERT_FALSE(fetched.empty());
  std::int64_t total = 0;
  for (const auto& f : fetched) {
    EXPECT_LE(f.RequiredFileOffset, 300 * 4096);
    EXPECT_GE(f.RequiredFileOffset + f.RequiredLength, 301 * 4096);
    total += f.RequiredLength;
  }
  // The kernel reads ahead nothing for watched files: one block is one block.
  EXPECT_EQ(total, 4096);
  EXPECT_EQ(Info(path).OnDiskDataSize, 4096);
}

TEST_F(OnDemandTest, AFailedFetchFailsTheReadWithAnIOErrorAndRecordsNothing) {
  const struct {
    const char* name;
    Mode mode;
  } cases[] = {
      {"ProviderFails", Mode::kFail},
      {"ProviderCancels", Mode::kCancel},
  };
  for (const auto& c : cases) {
    provider.mode = c.mode;
    const std::string path = CreateAt(std::string(c.name) + ".bin", 2 * kChunk);
    auto reader = SpawnReader(path, 0, 2 * kChunk);
    EXPECT_EQ(reader->Wait(kChildLimit), EIO) << c.name;
    EXPECT_EQ(Info(path).OnDiskDataSize, 0) << c.name;
  }
}

TEST_F(OnDemandTest, AProviderThatNeverAnswersFailsTheReadAfterSixtySeconds) {
  provider.mode = Mode::kIgnore;
  const std::string path = CreateAt("silent.bin", kChunk);
  auto reader = SpawnReader(path, 0, kChunk);
  ASSERT_TRUE(RecvWithin(provider.fetches, std::chrono::seconds(30)).has_value());
  TestClock().WaitForPending(1);
  TestClock().Advance(std::chrono::seconds(59));
  EXPECT_FALSE(reader->Wait(std::chrono::milliseconds(200)).has_value());
  TestClock().Advance(std::chrono::seconds(1));
  EXPECT_EQ(reader->Wait(kChildLimit), EIO);
  EXPECT_TRUE(RecvWithin(provider.cancels, std::chrono::seconds(30)).has_value());
  EXPECT_EQ(Info(path).OnDiskDataSize, 0);
}

TEST_F(OnDemandTest, AReaderKilledWhileItWaitsCancelsTheFetch) {
  provider.mode = Mode::kIgnore;
  const std::string path = CreateAt("abandoned.bin", kChunk);
  auto reader = SpawnReader(path, 0, kChunk);
  auto fetch = RecvWithin(provider.fetches, std::chrono::seconds(30));
  ASSERT_TRUE(fetch.has_value());
  reader->Kill();
  auto cancelled = RecvWithin(provider.cancels, std::chrono::seconds(30));
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(*cancelled, fetch->RequestKey);
  EXPECT_EQ(Info(path).OnDiskDataSize, 0);
}

TEST_F(OnDemandTest, TwoReadersOfTheSameRangeCauseOneFetch) {
  provider.mode = Mode::kGate;
  const std::string path = CreateAt("shared.bin", 2 * kChunk);
  auto first = SpawnReader(path, 0, 2 * kChunk);
  auto second = SpawnReader(path, 0, 2 * kChunk);
  ASSERT_TRUE(RecvWithin(waiting, std::chrono::seconds(30)).has_value());
  ASSERT_TRUE(RecvWithin(waiting, std::chrono::seconds(30)).has_value());
  ASSERT_TRUE(RecvWithin(provider.entered, std::chrono::seconds(30)).has_value());
  EXPECT_TRUE(first->Running());
  EXPECT_TRUE(second->Running());
  provider.release.Send({});
  EXPECT_EQ(first->Wait(kChildLimit), 0);
  EXPECT_EQ(second->Wait(kChildLimit), 0);
  EXPECT_EQ(Fetches().size(), 1u);
  EXPECT_TRUE(ReadFile(path) == ProviderBytes(0, 2 * kChunk)) << "other bytes than the provider's";
}

// A program that reads a file through from its start is served by two fetches: its first read,
// then, as it reads on from there, the rest of the file up to the next data already on disk, so
// that the provider streams ahead of the reader instead of starting a new fetch again and again.
TEST_F(OnDemandTest, AProgramReadingAFileThroughFetchesTheRestOfItAtItsSecondRead) {
  const std::int64_t size = 24 * kChunk + 100;
  using Fetch = std::pair<std::int64_t, std::int64_t>;  // offset, length
  const struct {
    const char* name;
    std::int64_t hydratedFirst;  // a chunk fetched by the layer before the program reads
    std::vector<Fetch> want;
  } cases[] = {
      {"NothingOnDisk", -1, {{0, kChunk}, {kChunk, size - kChunk}}},
      {"ChunkOnDiskInTheMiddle",
       8 * kChunk,
       {{8 * kChunk, kChunk}, {0, kChunk}, {kChunk, 7 * kChunk}, {9 * kChunk, size - 9 * kChunk}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    while (waiting.TryRecv()) {  // room for this case's reports of waiting reads
    }
    const std::string path = CreateAt(std::string(c.name) + ".bin", size);
    if (c.hydratedFirst >= 0) {
      ASSERT_FALSE(Hydrate(path, c.hydratedFirst, kChunk));
    }
    const std::string out = outside + "/" + c.name;
    ASSERT_EQ(
        RunProgram({"dd", "if=" + path, "of=" + out, "bs=131072", "status=none"}, out + ".log"), 0);
    EXPECT_TRUE(ReadFile(out) == ProviderBytes(0, size)) << "other bytes than the provider's";
    std::vector<Fetch> got;
    for (const auto& f : Fetches()) got.emplace_back(f.RequiredFileOffset, f.RequiredLength);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(Info(path).OnDiskDataSize, size);
  }
}

// The access listener runs at a raised priority; the fetches it starts are ordinary work and
// must not inherit it, or a provider writing on the reader's processor would starve the very
// program that waits for its data.
TEST_F(OnDemandTest, FetchCallbacksRunAtTheProcesssOwnPriority) {
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  const struct {
    const char* name;
    bool program;  // read by another program, or hydrated by the layer itself
  } cases[] = {
      {"ReadByAProgram", true},
      {"HydratedByTheLayer", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider.fetchNice = own + 1;  // anything but the expected value
    const std::string path = CreateAt(std::string(c.name) + ".bin", 2 * kChunk);
    if (c.program) {
      const std::string out = outside + "/" + c.name;
      ASSERT_EQ(RunProgram({"cat", path}, out), 0);
    } else {
      ASSERT_FALSE(Hydrate(path));
    }
    ASSERT_FALSE(Fetches().empty());
    EXPECT_EQ(provider.fetchNice.load(), own);
  }
}

// A fetch that another program waits for runs raised while it runs: the provider's thread is
// not made to share its processor evenly with the program it serves. The raise ends with the
// fetch, and a thread the provider starts meanwhile begins at the process's own priority. The
// layer's own hydrations (nobody blocked on them) run at the ordinary priority throughout.
TEST_F(OnDemandTest, AFetchAProgramWaitsForRunsRaisedOnlyWhileItRuns) {
  // Only threads at nice 0 are raised. Under a runner that lowered this process, the root is
  // connected again from a thread at nice 0, so that the listener and the fetches it starts run
  // there; the runner's value is put back at the end.
  const int runner = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  struct PutBack {
    int nice;
    ~PutBack() { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice); }
  } putBack{runner};
  if (runner != 0) {
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 0) != 0) {
      GTEST_SKIP() << "runs at nice " << runner << " and may not go back to 0";
    }
    ASSERT_FALSE(CfDisconnectSyncRoot(connection));
    connected = false;
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_TRUE(OnDemand());
  }
  const int own = 0;
  const struct {
    const char* name;
    bool program;  // read by another program, or hydrated by the layer itself
    bool raised;
  } cases[] = {
      {"ReadByAProgram", true, true},
      {"HydratedByTheLayer", false, false},
  };
  provider.probePriority = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kUnset = 100;
    provider.whileFetching = kUnset;
    provider.started = kUnset;
    provider.afterFetch = kUnset;
    // Four chunks: a program's first read fetches one, its second the other three.
    const std::string path = CreateAt(std::string(c.name) + ".bin", 4 * kChunk);
    if (c.program) {
      const std::string out = outside + "/" + c.name;
      ASSERT_EQ(RunProgram({"cat", path}, out), 0);
      EXPECT_TRUE(ReadFile(out) == ProviderBytes(0, 4 * kChunk))
          << "other bytes than the provider's";
    } else {
      ASSERT_FALSE(Hydrate(path));
    }
    // The fetch has ended once the data is there; its thread returns from it a moment later.
    ASSERT_TRUE(RecvWithin(provider.probed, std::chrono::seconds(30)).has_value());
    if (c.raised) {
      EXPECT_LT(provider.whileFetching.load(), own);
    } else {
      EXPECT_EQ(provider.whileFetching.load(), own);
    }
    EXPECT_EQ(provider.started.load(), own) << "a thread started by a raised fetch kept the raise";
    EXPECT_EQ(provider.afterFetch.load(), own) << "the raise outlived the fetch";
  }
}

// One read that spans data on disk between two missing ranges gets both fetched, and exactly
// the provider's bytes.
TEST_F(OnDemandTest, OneReadAcrossDataOnDiskFetchesTheMissingRangesOnEitherSide) {
  const std::int64_t size = 8 * kChunk;
  const std::string path = CreateAt("spanned.bin", size);
  ASSERT_FALSE(Hydrate(path, 3 * kChunk, kChunk));
  ASSERT_EQ(Fetches().size(), 1u);
  const std::string out = outside + "/spanned.out";
  ASSERT_EQ(RunProgram({"dd", "if=" + path, "of=" + out, "bs=" + std::to_string(size), "count=1",
                        "status=none"},
                       out + ".log"),
            0);
  EXPECT_TRUE(ReadFile(out) == ProviderBytes(0, size)) << "other bytes than the provider's";
  using Fetch = std::pair<std::int64_t, std::int64_t>;  // offset, length
  std::vector<Fetch> got;
  for (const auto& f : Fetches()) got.emplace_back(f.RequiredFileOffset, f.RequiredLength);
  EXPECT_EQ(got, (std::vector<Fetch>{{0, 3 * kChunk}, {4 * kChunk, 4 * kChunk}}));
  EXPECT_EQ(Info(path).OnDiskDataSize, size);
}

// Readers of a range that a running fetch is bringing wait for their own bytes only: they go on
// while the fetch runs on, and share it.
TEST_F(OnDemandTest, AReaderInsideARunningFetchGoesOnOnceItsBytesArrive) {
  provider.mode = Mode::kGate;
  provider.pauseAt = 3 * kChunk;
  const std::string path = CreateAt("stream.bin", 8 * kChunk);
  auto whole = SpawnReader(path, 0, 8 * kChunk);
  ASSERT_EQ(RecvWithin(waiting, std::chrono::seconds(30)), whole->Pid());
  ASSERT_TRUE(RecvWithin(provider.entered, std::chrono::seconds(30)).has_value());
  auto part = SpawnReader(path, kChunk, 2 * kChunk);
  ASSERT_EQ(RecvWithin(waiting, std::chrono::seconds(30)), part->Pid());
  provider.release.Send({});
  // The provider now holds its fourth transfer back: the part is there, the whole is not.
  ASSERT_TRUE(RecvWithin(provider.entered, std::chrono::seconds(30)).has_value());
  EXPECT_EQ(part->Wait(kChildLimit), 0);
  EXPECT_TRUE(whole->Running());
  provider.release.Send({});
  EXPECT_EQ(whole->Wait(kChildLimit), 0);
  EXPECT_EQ(Fetches().size(), 1u);
  EXPECT_TRUE(ReadFile(path) == ProviderBytes(0, 8 * kChunk)) << "other bytes than the provider's";
}

// A reader killed while it waits inside a running fetch that nobody else waits for: the fetch
// is withdrawn at once instead of bringing the rest of the file.
TEST_F(OnDemandTest, AKilledReaderInsideARunningFetchWithdrawsIt) {
  const std::int64_t size = 16 * kChunk;
  const std::string path = CreateAt("left.bin", size);
  ASSERT_FALSE(Hydrate(path, 0, kChunk));
  ASSERT_EQ(Fetches().size(), 1u);
  ASSERT_TRUE(provider.fetches.TryRecv().has_value());
  provider.mode = Mode::kGate;
  provider.pauseAt = 2 * kChunk;
  provider.cancelExpected = true;
  // Reading on from the chunk on disk fetches the rest of the file.
  auto first = SpawnReader(path, kChunk, kChunk);
  ASSERT_TRUE(RecvWithin(provider.entered, std::chrono::seconds(30)).has_value());
  auto killed = SpawnReader(path, 4 * kChunk, kChunk);
  ASSERT_EQ(RecvWithin(waiting, std::chrono::seconds(30)), first->Pid());
  ASSERT_EQ(RecvWithin(waiting, std::chrono::seconds(30)), killed->Pid());
  provider.release.Send({});
  EXPECT_EQ(first->Wait(kChildLimit), 0);
  // The provider holds its third transfer back; the reader waiting for the fifth is killed.
  ASSERT_TRUE(RecvWithin(provider.entered, std::chrono::seconds(30)).has_value());
  killed->Kill();
  EXPECT_EQ(killed->Wait(kChildLimit), 128 + SIGKILL);

  auto cancelled = RecvWithin(provider.cancels, std::chrono::seconds(30));
  ASSERT_TRUE(cancelled.has_value());
  auto fetch = provider.fetches.TryRecv();
  ASSERT_TRUE(fetch.has_value());
  EXPECT_EQ(*cancelled, fetch->RequestKey);
  const auto fetched = Fetches();
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].RequiredFileOffset, kChunk);
  EXPECT_EQ(fetched[0].RequiredLength, size - kChunk);
  provider.release.Send({});
  EXPECT_EQ(RecvWithin(provider.refusedAt, std::chrono::seconds(30)), 2 * kChunk);
  // Disconnecting waits until what arrived is recorded: the two chunks before the refusal.
  ASSERT_FALSE(CfDisconnectSyncRoot(connection));
  connected = false;
  EXPECT_EQ(Info(path).OnDiskDataSize, 2 * kChunk);
}

TEST_F(OnDemandTest, HydrationAndDehydrationKeepTimeAndInSyncState) {
  const std::string path = CreateAt("steady.bin", 3 * kChunk);
  const timespec before = ModificationTime(path);
  const auto same = [&](const char* step) {
    const timespec now = ModificationTime(path);
    EXPECT_EQ(now.tv_sec, before.tv_sec) << step;
    EXPECT_EQ(now.tv_nsec, before.tv_nsec) << step;
    EXPECT_EQ(Info(path).InSyncState, CfInSyncStateInSync) << step;
  };
  ASSERT_EQ(RunProgram({"cat", path}, outside + "/out"), 0);
  same("hydrated by another program");
  {
    auto h = CfOpenFileWithOplock(path, CfOpenFileFlagExclusive | CfOpenFileFlagWriteAccess);
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE(CfDehydratePlaceholder(h->Get(), 0, -1, 0, false).has_value());
    same("dehydrated");
    ASSERT_TRUE(CfHydratePlaceholder(h->Get(), 0, -1, 0, false).has_value());
    same("hydrated by the layer");
  }
  // Modifications are reported in order: once a later edit of another file is handled, any
  // report the layer's own writes could have caused has been handled too.
  const std::string other = CreateAt("other.bin", 0);
  ASSERT_EQ(RunProgram({"sh", "-c", "echo edit >> " + other}, outside + "/sh.out"), 0);
  ASSERT_EQ(RecvWithin(modified, std::chrono::seconds(30)), other);
  same("after the layer's writes were reported");
  EXPECT_EQ(Info(other).InSyncState, CfInSyncStateNotInSync);
}

TEST_F(OnDemandTest, AnAppendByAnotherProgramClearsInSyncAndKeepsItsData) {
  const std::int64_t size = 2 * kChunk + 100;
  const std::string path = CreateAt("log.txt", size);
  // Appended to a placeholder without data: the first block is fetched for the write, the
  // rest stays the provider's, and the appended bytes stay the program's.
  ASSERT_EQ(RunProgram({"sh", "-c", "printf appended >> " + path}, outside + "/sh.out"), 0);
  ASSERT_EQ(RecvWithin(modified, std::chrono::seconds(30)), path);
  const auto info = Info(path);
  EXPECT_EQ(info.InSyncState, CfInSyncStateNotInSync);
  EXPECT_NE(ModificationTime(path).tv_sec, 1704067200);
  EXPECT_TRUE(ReadFile(path) == ProviderBytes(0, size) + "appended")
      << "other bytes than the provider's";
  EXPECT_EQ(Info(path).OnDiskDataSize, size + 8);
}

TEST_F(OnDemandTest, HydrationFollowsAFileRenamedWhileItRuns) {
  provider.mode = Mode::kGate;
  const std::string path = CreateAt("before.bin", 2 * kChunk);
  auto hydration = std::async(std::launch::async, [&] {
    auto h = CfOpenFileWithOplock(path, CfOpenFileFlagWriteAccess);
    if (!h) return h.error();
    auto r = CfHydratePlaceholder(h->Get(), 0, -1, 0, false);
    return r ? errorx::Error{} : r.error();
  });
  ASSERT_TRUE(RecvWithin(provider.entered, std::chrono::seconds(30)).has_value());
  fs::rename(path, root + "/after.bin");
  provider.release.Send({});
  EXPECT_FALSE(hydration.get());
  EXPECT_EQ(Info(root + "/after.bin").OnDiskDataSize, 2 * kChunk);
  EXPECT_TRUE(ReadFile(root + "/after.bin") == ProviderBytes(0, 2 * kChunk))
      << "other bytes than the provider's";
}

TEST_F(OnDemandTest, ADehydratedFileIsFetchedAgainWhenRead) {
  const std::string path = CreateAt("warm.bin", kChunk);
  ASSERT_EQ(RunProgram({"cat", path}, outside + "/1"), 0);
  ASSERT_EQ(RecvWithin(provider.fetches, std::chrono::seconds(30)).has_value(), true);
  // A dehydration makes the layer watch the file again: the next read fetches anew.
  {
    auto h = CfOpenFileWithOplock(path, CfOpenFileFlagExclusive | CfOpenFileFlagWriteAccess);
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE(CfDehydratePlaceholder(h->Get(), 0, -1, 0, false).has_value());
  }
  ASSERT_EQ(RunProgram({"cat", path}, outside + "/2"), 0);
  EXPECT_TRUE(ReadFile(outside + "/2") == ProviderBytes(0, kChunk))
      << "other bytes than the provider's";
  EXPECT_TRUE(provider.fetches.TryRecv().has_value());
}

// Programs may write into the root while no client watches it (the client stopped, its mount
// gone): their data lands where the record still says the provider's data is missing. Once
// connected again, that data is the file's own: reads and hydrations get the program's bytes and
// fetch nothing over them, and the file is no longer in sync. A placeholder that was only
// touched still has its data fetched, and the layer's own hydration that ends inside a block is
// never taken for a program's write.
TEST_F(OnDemandTest, DataWrittenWhileNoClientWatchedIsTheFilesOwn) {
  const std::string rewritten = CreateAt("report.csv", 3 * kChunk + 100);
  const std::string overwritten = CreateAt("same-size.bin", 2 * kChunk);
  const std::string touched = CreateAt("touched.bin", kChunk + 100);
  const std::string partial = CreateAt("partial.bin", 2 * kChunk + 100);
  ASSERT_FALSE(Hydrate(partial, 0, 5000));
  while (provider.fetchParams.TryRecv()) {
  }
  ASSERT_FALSE(CfDisconnectSyncRoot(connection));
  connected = false;

  const std::string edit = "changed on this device\n";
  { std::ofstream(rewritten, std::ios::binary | std::ios::trunc) << edit; }
  const std::string block(2 * kChunk, 'x');
  {
    const int fd = ::open(overwritten.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, block.data(), block.size(), 0), static_cast<ssize_t>(block.size()));
    ::close(fd);
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, touched.c_str(), nullptr, 0), 0);

  ASSERT_NO_FATAL_FAILURE(Connect());

  // Nothing may be fetched for the written files: a fetch would fail their reads.
  provider.mode = Mode::kFail;
  const struct {
    std::string path;
    std::string want;
  } written[] = {{rewritten, edit}, {overwritten, block}};
  for (const auto& w : written) {
    SCOPED_TRACE(w.path);
    ASSERT_EQ(RunProgram({"cat", w.path}, outside + "/written"), 0);
    EXPECT_TRUE(ReadFile(outside + "/written") == w.want) << "not the program's bytes";
    EXPECT_FALSE(Hydrate(w.path));
    EXPECT_TRUE(ReadFile(w.path) == w.want) << "hydration wrote over the program's bytes";
    const auto info = Info(w.path);
    EXPECT_EQ(info.OnDiskDataSize, static_cast<std::int64_t>(w.want.size()));
    EXPECT_EQ(info.InSyncState, CfInSyncStateNotInSync);
  }
  EXPECT_TRUE(Fetches().empty());

  provider.mode = Mode::kDeliver;
  const struct {
    std::string path;
    std::int64_t size;
  } fetched[] = {{touched, kChunk + 100}, {partial, 2 * kChunk + 100}};
  for (const auto& f : fetched) {
    SCOPED_TRACE(f.path);
    ASSERT_EQ(RunProgram({"cat", f.path}, outside + "/fetched"), 0);
    EXPECT_TRUE(ReadFile(outside + "/fetched") == ProviderBytes(0, f.size))
        << "other bytes than the provider's";
  }
}

TEST_F(OnDemandTest, ACleanDisconnectEndsTheGuardian) {
  const pid_t guardian = linux_layer::GuardianPidFor(connection);
  ASSERT_GT(guardian, 0);
  ASSERT_FALSE(CfDisconnectSyncRoot(connection));
  connected = false;
  EXPECT_TRUE(EndsWithin(guardian, std::chrono::seconds(30)));
}

// The client in a process of its own (test_client_linux.cpp), killed while programs use its
// root: its guardian answers them.
class KilledClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char rootTmpl[] = "/tmp/cfapi-killed-XXXXXX";
    char stateTmpl[] = "/tmp/cfapi-killed-state-XXXXXX";
    ASSERT_NE(::mkdtemp(rootTmpl), nullptr);
    ASSERT_NE(::mkdtemp(stateTmpl), nullptr);
    root = rootTmpl;
    state = stateTmpl;
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  }

  void TearDown() override {
    if (client) {
      client->Kill();
      (void)client->Wait(kChildLimit);
    }
    if (connected) {
      EXPECT_FALSE(CfDisconnectSyncRoot(connection));
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    while (::umount2(root.c_str(), MNT_DETACH) == 0) {
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(state, ec);
  }

  // Starts the client on root (with its mode, if any); its first line.
  std::optional<std::string> StartClient(std::string mode = "") {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::string exe = CFAPI_TEST_CLIENT;
    char* args[] = {exe.data(), root.data(), mode.empty() ? nullptr : mode.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
    if (rc != 0) return {};
    client = std::make_unique<Child>(pid);
    return ReadLine();
  }

  // The client's next line, or nothing when none comes within 30 s.
  std::optional<std::string> ReadLine() {
    for (;;) {
      if (auto at = buffered.find('\n'); at != std::string::npos) {
        std::string line = buffered.substr(0, at);
        buffered.erase(0, at + 1);
        return line;
      }
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) return std::nullopt;
      char buf[512];
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Connects root in this process, served by the in-process provider: the next run of the
  // client.
  void ConnectHere() {
    CfSyncRegistration reg;
    reg.ProviderName = "Vantoro";
    reg.ProviderVersion = "v1.0.0";
    ASSERT_FALSE(CfRegisterSyncRoot(root, CfRegisterFlagUpdate, reg, CfSyncPolicies{}));
    auto key =
        CfConnectSyncRoot(root, provider.Callbacks(), nullptr,
                          CfConnectFlagRequireProcessInfo | CfConnectFlagRequireFullFilePath);
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    connection = *key;
    connected = true;
  }

  std::string root, state, buffered;
  std::unique_ptr<Child> client;
  int in = -1, out = -1;
  Provider provider;
  CfConnectionKey connection;
  bool connected = false;
};

TEST_F(KilledClientTest, ProgramsGetAnErrorNeverZerosOnceTheClientIsKilled) {
  const auto first = StartClient();
  ASSERT_TRUE(first.has_value()) << "the client did not start";
  if (first->starts_with("unavailable ")) GTEST_SKIP() << "on-demand access events " << *first;
  ASSERT_TRUE(first->starts_with("ready ")) << *first;
  const pid_t guardian = std::stoi(first->substr(6));
  ASSERT_GT(guardian, 0);

  auto held = SpawnReader(root + "/waiting.bin", 0, kChunk);
  EXPECT_EQ(ReadLine(), "fetch " + root + "/waiting.bin");
  client->Kill();
  ASSERT_TRUE(client->Wait(kChildLimit).has_value());
  client.reset();
  EXPECT_EQ(held->Wait(kChildLimit), EIO) << "the access the client held when it died";

  struct Case {
    const char* name;
    const char* file;
    std::int64_t offset, length;
    int want;  // the reader's exit: 0 or the errno of its failed read
  };
  const Case cases[] = {
      {"PlaceholderWithoutData", "later.bin", 0, kChunk, EIO},
      {"RangeOnDisk", "part.bin", 0, kChunk, 0},
      {"RangeNotOnDisk", "part.bin", kChunk, kChunk, EIO},
      {"RangeAcrossTheEdge", "part.bin", kChunk - 4096, 8192, EIO},
      {"OrdinaryFile", "plain.txt", 0, 10, 0},
  };
  for (const Case& c : cases) {
    auto reader = SpawnReader(root + "/" + c.file, c.offset, c.length);
    EXPECT_EQ(reader->Wait(kChildLimit), c.want) << c.name;
  }
  EXPECT_EQ(Contents(root + "/plain.txt"), "local data");

  // The next connection removes the stale mount of the root; with it the guardian ends.
  while (::umount2(root.c_str(), MNT_DETACH) == 0) {
  }
  EXPECT_TRUE(EndsWithin(guardian, std::chrono::seconds(30)));
}

// A client killed while transfers of its provider are half written: the data that landed was
// never recorded. The next run must neither keep it (it is not known to be the server's whole
// range) nor take it for a program's edit (which would clear in-sync and upload it or make a
// conflict copy): the placeholder reads as unmodified and in sync, and the range is fetched
// again. A program that wrote over such a range while no client ran keeps its write (the file's
// time tells), and that file is no longer in sync.
TEST_F(KilledClientTest, ATransferCutOffByAKillIsFetchedAgainNeverTakenForAnEdit) {
  const auto first = StartClient("deliver-one-block");
  ASSERT_TRUE(first.has_value()) << "the client did not start";
  if (first->starts_with("unavailable ")) GTEST_SKIP() << "on-demand access events " << *first;
  ASSERT_TRUE(first->starts_with("ready ")) << *first;
  const pid_t guardian = std::stoi(first->substr(6));
  const std::string torn = root + "/waiting.bin";
  const std::string edited = root + "/later.bin";
  const timespec before = ModificationTime(torn);

  auto held = SpawnReader(torn, 0, kChunk);
  EXPECT_EQ(ReadLine(), "fetch " + torn);
  ASSERT_EQ(ReadLine(), "delivered " + torn);
  auto heldToo = SpawnReader(edited, 0, kChunk);
  EXPECT_EQ(ReadLine(), "fetch " + edited);
  ASSERT_EQ(ReadLine(), "delivered " + edited);
  client->Kill();
  ASSERT_TRUE(client->Wait(kChildLimit).has_value());
  client.reset();
  EXPECT_EQ(held->Wait(kChildLimit), EIO);
  EXPECT_EQ(heldToo->Wait(kChildLimit), EIO);
  {
    // The cut-off block is on disk: what the next run must not take for an edit.
    const int fd = ::open(torn.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_DATA), 0);
    ::close(fd);
  }
  while (::umount2(root.c_str(), MNT_DETACH) == 0) {
  }
  EXPECT_TRUE(EndsWithin(guardian, std::chrono::seconds(30)));

  // Meanwhile a program writes a block of its own over the other file's cut-off block.
  const std::string mine(4096, 'e');
  {
    const int fd = ::open(edited.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, mine.data(), mine.size(), 0), static_cast<ssize_t>(mine.size()));
    ::close(fd);
  }

  ConnectHere();
  ASSERT_TRUE(CfOnDemandStatus(connection).Available);
  const std::string got = state + "/got";
  ASSERT_EQ(RunProgram({"cat", torn}, got), 0);
  EXPECT_TRUE(ReadFile(got) == ProviderBytes(0, kChunk)) << "not the provider's bytes";
  auto h = OpenFileForCfGetPlaceholderInfo(torn);
  ASSERT_TRUE(h.has_value());
  auto info = CfGetPlaceholderInfo(h->Get());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->InSyncState, CfInSyncStateInSync) << "the cut-off transfer counted as an edit";
  EXPECT_EQ(info->OnDiskDataSize, kChunk);
  const timespec after = ModificationTime(torn);
  EXPECT_EQ(after.tv_sec, before.tv_sec);
  EXPECT_EQ(after.tv_nsec, before.tv_nsec);
  // Once recorded, nothing is left listed as being written.
  {
    auto raw = linux_layer::LoadState(linux_layer::FromHandle(h->Get())->fd);
    ASSERT_TRUE(raw.has_value() && raw->has_value());
    EXPECT_TRUE((*raw)->writing.empty());
  }

  ASSERT_EQ(RunProgram({"cat", edited}, got), 0);
  EXPECT_TRUE(ReadFile(got) == mine + ProviderBytes(4096, kChunk - 4096))
      << "the program's block was not kept";
  auto e = OpenFileForCfGetPlaceholderInfo(edited);
  ASSERT_TRUE(e.has_value());
  auto edit = CfGetPlaceholderInfo(e->Get());
  ASSERT_TRUE(edit.has_value());
  EXPECT_EQ(edit->InSyncState, CfInSyncStateNotInSync) << "the program's write went unseen";
}

// Without the hook (here: without CAP_SYS_ADMIN) a file is filled before it gets its name.
class FallbackTest : public LinuxLayerTest {};

TEST_F(FallbackTest, WithoutTheHookNoPlaceholderIsSeenWithoutItsData) {
  if (OnDemand()) {
    // Run this very test again in a process that may not use the hook.
    std::error_code ec;
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    ASSERT_FALSE(ec);
    const std::string log = root + "-fallback.log";
    const auto status = RunProgram({"setpriv", "--inh-caps=-sys_admin", "--bounding-set=-sys_admin",
                                    self, "--gtest_filter=FallbackTest.*"},
                                   log);
    EXPECT_EQ(status, 0) << Contents(log);
    EXPECT_NE(Contents(log).find("[  PASSED  ] 1 test"), std::string::npos) << Contents(log);
    fs::remove(log, ec);
    return;
  }
  const OnDemandStatus status = CfOnDemandStatus(connection);
  EXPECT_FALSE(status.Available);
  EXPECT_FALSE(status.Reason.empty());

  provider.mode = Mode::kGate;
  const std::string path = root + "/report.pdf";
  auto created = std::async(std::launch::async, [&] {
    CfPlaceholderCreateInfos entries(1);
    entries[0].RelativeFileName = "report.pdf";
    entries[0].FsMetadata.FileSize = 3 * kChunk;
    entries[0].Flags = CfPlaceholderCreateFlagMarkInSync;
    return CfCreatePlaceholders(root, entries, CfCreateFlagNone).Err;
  });
  auto fetch = RecvWithin(provider.fetches, std::chrono::seconds(30));
  ASSERT_TRUE(fetch.has_value());
  EXPECT_EQ(fetch->NormalizedPath, path);
  ASSERT_TRUE(RecvWithin(provider.entered, std::chrono::seconds(30)).has_value());
  // While its data is on the way nobody can see the file.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(root));
  provider.release.Send({});
  EXPECT_FALSE(created.get());
  EXPECT_EQ(Info(path).OnDiskDataSize, 3 * kChunk);
  EXPECT_EQ(Info(path).InSyncState, CfInSyncStateInSync);
  EXPECT_TRUE(Contents(path) == ProviderBytes(0, 3 * kChunk)) << "other bytes than the provider's";

  // Data is never taken away here.
  {
    auto h = CfOpenFileWithOplock(path, CfOpenFileFlagExclusive | CfOpenFileFlagWriteAccess);
    ASSERT_TRUE(h.has_value());
    auto r = CfDehydratePlaceholder(h->Get(), 0, -1, 0, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(ErrCloudInvalidRequest.Is(r.error()));
  }
  EXPECT_EQ(Info(path).OnDiskDataSize, 3 * kChunk);

  // A file whose data cannot be fetched is not created at all.
  provider.mode = Mode::kFail;
  CfPlaceholderCreateInfos failing(1);
  failing[0].RelativeFileName = "broken.bin";
  failing[0].FsMetadata.FileSize = kChunk;
  auto res = CfCreatePlaceholders(root, failing, CfCreateFlagNone);
  EXPECT_TRUE(ErrCloudUnsuccessful.Is(res.Err)) << res.Err.Message();
  EXPECT_EQ(res.Processed, 0u);
  EXPECT_FALSE(fs::exists(root + "/broken.bin"));
}

}  // namespace
}  // namespace cfapi
