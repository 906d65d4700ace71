#include "x/windowsx/cfapi/guardian_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace cfapi::linux_layer {
namespace {

constexpr std::uint32_t kDenyErrnoShift = 24;
constexpr char kQuit = 'q';
// Descriptors of the guardian process.
constexpr int kGroupFd = 3;
constexpr int kLifeFd = 4;
// The client's event descriptors are below its limit of open files; past this a sweep would
// take too long for what it can find.
constexpr rlim_t kSweepMax = rlim_t{1} << 20;

std::uint64_t MountIdOf(const char* path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0) return 0;
  return (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
}

// What the guardian is told by the client, in its environment: "<mount id> <sweep> <root>".
constexpr const char* kGuardianEnv = "KESTROW_ACCESS_GUARDIAN";

struct Params {
  std::string root;
  std::uint64_t mountId = 0;
  rlim_t sweep = 0;
};

// Whether the guardian lets an access through: yes for anything that is not a placeholder and
// for ranges the placeholder's record has on disk.
bool Allowed(int fd, Range accessed) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return true;
  static char attr[64 * 1024];
  const ssize_t n = ::fgetxattr(fd, kStateAttribute, attr, sizeof attr);
  if (n < 0) return errno == ENODATA;
  const Range want{std::min<std::int64_t>(accessed.begin, st.st_size),
                   std::min<std::int64_t>(accessed.end, st.st_size)};
  return RawStateCovers(attr, static_cast<std::size_t>(n), want) != Coverage::kMissing;
}

void Answer(int fd, std::uint32_t response) {
  const fanotify_response r{fd, response};
  [[maybe_unused]] const ssize_t n = ::write(kGroupFd, &r, sizeof r);
}

// The guardian process: waits for the client's end, then answers the root's accesses until
// the marked mount is gone.
[[noreturn]] void Guard(const Params& p) {
  ::prctl(PR_SET_NAME, "kestrow-guard", 0, 0, 0);
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(kLifeFd, &c, 1);
    if (n == 1) ::_exit(0);  // a clean stop
    if (n == 0) break;       // the client is gone
    if (errno != EINTR) ::_exit(1);
  }
  // Accesses the client had taken are known to the kernel by the number of their descriptor in
  // the client; whatever is still waiting under one of those numbers is answered.
  for (rlim_t fd = 0; fd < p.sweep; ++fd) Answer(static_cast<int>(fd), DenyWith(EIO));

  const int mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  std::vector<char> events(64 * 1024);
  for (;;) {
    if (MountIdOf(p.root.c_str()) != p.mountId) ::_exit(0);
    pollfd fds[2] = {{kGroupFd, POLLIN, 0}, {mounts, POLLPRI, 0}};
    if (::poll(fds, mounts >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) ::_exit(1);
    for (;;) {
      ssize_t len = ::read(kGroupFd, events.data(), events.size());
      if (len <= 0) break;  // EAGAIN: all read
      auto* m = reinterpret_cast<fanotify_event_metadata*>(events.data());
      for (; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
        if (m->fd < 0) continue;
        if (m->mask & FAN_PRE_ACCESS) {
          Answer(m->fd, Allowed(m->fd, EventRange(m)) ? FAN_ALLOW : DenyWith(EIO));
        }
        ::close(m->fd);
      }
    }
  }
}

// A process started as a guardian runs it before main and never gets there: the guardian is
// this same program started again, so that it holds none of the client's memory.
[[maybe_unused]] const bool gIsGuardian = [] {
  const char* task = std::getenv(kGuardianEnv);
  if (task == nullptr) return false;
  Params p;
  unsigned long long mount = 0, sweep = 0;
  int used = 0;
  if (std::sscanf(task, "%llu %llu %n", &mount, &sweep, &used) != 2 || used <= 0) ::_exit(2);
  p.mountId = mount;
  p.sweep = static_cast<rlim_t>(sweep);
  p.root = task + used;
  Guard(p);
}();

}  // namespace

Range EventRange(const fanotify_event_metadata* m) {
  const auto* p = reinterpret_cast<const char*>(m);
  std::size_t at = m->metadata_len;
  while (at + 4 <= m->event_len) {
    std::uint8_t type = 0;
    std::uint16_t len = 0;
    std::memcpy(&type, p + at, 1);
    std::memcpy(&len, p + at + 2, 2);
    if (len < 4 || at + len > m->event_len) break;
    if (type == FAN_EVENT_INFO_TYPE_RANGE && len >= 24) {
      std::uint64_t off = 0, count = 0;
      std::memcpy(&off, p + at + 8, 8);
      std::memcpy(&count, p + at + 16, 8);
      const auto begin = static_cast<std::int64_t>(off);
      return Range{begin, begin + static_cast<std::int64_t>(count)};
    }
    at += len;
  }
  return Range{0, INT64_MAX};
}

std::uint32_t DenyWith(int err) {
  return FAN_DENY | (static_cast<std::uint32_t>(err) << kDenyErrnoShift);
}

std::uint64_t MountId(const std::string& path) {
  return MountIdOf(path.c_str());
}

void Guardian::Release() {
  if (!life_) return;
  [[maybe_unused]] const ssize_t n = ::write(life_.Get(), &kQuit, 1);
  life_.Reset();
  // It ends at once on that byte (or has ended with its mount): reap it.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

errorx::Result<Guardian> StartGuardian(int group, const std::string& root) {
  const std::uint64_t mountId = MountIdOf(root.c_str());
  if (mountId == 0) return errorx::Fail(ErrnoError(errno));
  rlimit limit{};
  const rlim_t sweep =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::min(limit.rlim_cur, kSweepMax) : kSweepMax;
  int life[2];
  if (::pipe2(life, O_CLOEXEC) != 0) return errorx::Fail(ErrnoError(errno));
  fdx::Fd lifeRead(life[0]), lifeWrite(life[1]);
  // Copies above the numbers the guardian gets, so that no step of the start closes or
  // replaces one before it is placed.
  fdx::Fd groupCopy(::fcntl(group, F_DUPFD_CLOEXEC, 10));
  fdx::Fd lifeCopy(::fcntl(lifeRead.Get(), F_DUPFD_CLOEXEC, 10));
  if (!groupCopy || !lifeCopy) return errorx::Fail(ErrnoError(errno));

  // The environment of the client plus the guardian's task.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, kGuardianEnv, std::strlen(kGuardianEnv)) != 0) env.emplace_back(*e);
  }
  env.push_back(std::string(kGuardianEnv) + "=" + std::to_string(mountId) + " " +
                std::to_string(sweep) + " " + root);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string name = "kestrow-guard";
  char* argv[] = {name.data(), nullptr};

  // Its own session, default signals, nothing of the client's but the group and the pipe; no
  // terminal or output pipe of the client is held open by it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, groupCopy.Get(), kGroupFd);
  posix_spawn_file_actions_adddup2(&actions, lifeCopy.Get(), kLifeFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kLifeFd + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return errorx::Fail(ErrnoError(rc));
  return Guardian(pid, std::move(lifeWrite));
}

}  // namespace cfapi::linux_layer
