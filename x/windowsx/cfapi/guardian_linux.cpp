#include "x/windowsx/cfapi/guardian_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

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

// Everything the guardian needs, prepared before the fork: it allocates nothing.
struct Params {
  const char* root;
  std::uint64_t mountId;
  rlim_t sweep;
  char* events;
  std::size_t eventsSize;
  char* attr;
  std::size_t attrSize;
};

// Whether the guardian lets an access through: yes for anything that is not a placeholder and
// for ranges the placeholder's record has on disk.
bool Allowed(const Params& p, int fd, Range accessed) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return true;
  const ssize_t n = ::fgetxattr(fd, kStateAttribute, p.attr, p.attrSize);
  if (n < 0) return errno == ENODATA;
  const Range want{std::min<std::int64_t>(accessed.begin, st.st_size),
                   std::min<std::int64_t>(accessed.end, st.st_size)};
  return RawStateCovers(p.attr, static_cast<std::size_t>(n), want) != Coverage::kMissing;
}

void Answer(int fd, std::uint32_t response) {
  const fanotify_response r{fd, response};
  [[maybe_unused]] const ssize_t n = ::write(kGroupFd, &r, sizeof r);
}

// The guardian process. Only system calls from here on.
[[noreturn]] void Guard(const Params& p) {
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
  for (;;) {
    if (MountIdOf(p.root) != p.mountId) ::_exit(0);
    pollfd fds[2] = {{kGroupFd, POLLIN, 0}, {mounts, POLLPRI, 0}};
    if (::poll(fds, mounts >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) ::_exit(1);
    for (;;) {
      ssize_t len = ::read(kGroupFd, p.events, p.eventsSize);
      if (len <= 0) break;  // EAGAIN: all read
      auto* m = reinterpret_cast<fanotify_event_metadata*>(p.events);
      for (; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
        if (m->fd < 0) continue;
        if (m->mask & FAN_PRE_ACCESS) {
          Answer(m->fd, Allowed(p, m->fd, EventRange(m)) ? FAN_ALLOW : DenyWith(EIO));
        }
        ::close(m->fd);
      }
    }
  }
}

// Detaches the guardian from the client: own session, default signals, only its descriptors.
void Prepare(int group, int life) {
  ::setsid();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_NAME, "kestrow-guard", 0, 0, 0);
  const int g = ::fcntl(group, F_DUPFD, 100);
  const int l = ::fcntl(life, F_DUPFD, 100);
  const int null = ::open("/dev/null", O_RDWR);
  if (g < 0 || l < 0 || null < 0) ::_exit(1);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  ::dup2(g, kGroupFd);
  ::dup2(l, kLifeFd);
  ::close_range(kLifeFd + 1, ~0U, 0);
}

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
}

errorx::Result<Guardian> StartGuardian(int group, const std::string& root) {
  const std::string path = root;  // the guardian's copy outlives this call in the guardian only
  Params p{};
  p.root = path.c_str();
  p.mountId = MountIdOf(p.root);
  if (p.mountId == 0) return errorx::Fail(ErrnoError(errno));
  rlimit limit{};
  p.sweep =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::min(limit.rlim_cur, kSweepMax) : kSweepMax;
  std::vector<char> events(64 * 1024);
  std::vector<char> attr(64 * 1024);
  p.events = events.data();
  p.eventsSize = events.size();
  p.attr = attr.data();
  p.attrSize = attr.size();

  int life[2], report[2];
  if (::pipe2(life, O_CLOEXEC) != 0) return errorx::Fail(ErrnoError(errno));
  fdx::Fd lifeRead(life[0]), lifeWrite(life[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return errorx::Fail(ErrnoError(errno));
  fdx::Fd reportRead(report[0]), reportWrite(report[1]);

  // Two forks: the middle process ends at once, so the guardian belongs to no one here and
  // outlives the client.
  const pid_t middle = ::fork();
  if (middle < 0) return errorx::Fail(ErrnoError(errno));
  if (middle == 0) {
    const pid_t guardian = ::fork();
    if (guardian != 0) {
      [[maybe_unused]] const ssize_t n = ::write(report[1], &guardian, sizeof guardian);
      ::_exit(guardian < 0 ? 1 : 0);
    }
    Prepare(group, life[0]);
    Guard(p);
  }
  reportWrite.Reset();
  lifeRead.Reset();
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_t guardian = -1;
  ssize_t n;
  while ((n = ::read(reportRead.Get(), &guardian, sizeof guardian)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof guardian) || guardian <= 0) {
    return errorx::Fail(errorx::New("the guardian process could not be started"));
  }
  return Guardian(guardian, std::move(lifeWrite));
}

}  // namespace cfapi::linux_layer
