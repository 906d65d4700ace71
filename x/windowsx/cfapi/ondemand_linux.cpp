#include "x/windowsx/cfapi/ondemand_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "x/logx/logx.h"
#include "x/windowsx/cfapi/guardian_linux.h"

namespace cfapi::linux_layer {
namespace {

int PidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// A bind mount of the root onto itself left by a run that ended without unmounting: the root is
// a mount point on the same device as its parent folder.
bool StaleSelfMount(const std::string& root) {
  const std::string parent = root.substr(0, root.find_last_of('/')).empty()
                                 ? std::string("/")
                                 : root.substr(0, root.find_last_of('/'));
  struct stat a {
  }, b{};
  if (::stat(root.c_str(), &a) != 0 || ::stat(parent.c_str(), &b) != 0) return false;
  const std::uint64_t mine = MountId(root);
  return a.st_dev == b.st_dev && mine != 0 && mine != MountId(parent);
}

// The scheduling priority of the access listener (nice value; 0 is the default).
constexpr int kListenerNice = -10;

// On the listener thread once it has raised its priority: the nice value it had before, which
// threads it starts go back to.
thread_local std::optional<int> tNormalNice;

std::string Reason(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

class Hook final : public OnDemandHook {
 public:
  Hook(std::string root, fdx::Fd backing, fdx::Fd group, fdx::Fd wake,
       std::optional<Guardian> guardian, HookHandlers handlers)
      : root_(std::move(root)),
        backing_(std::move(backing)),
        group_(std::make_shared<const fdx::Fd>(std::move(group))),
        wake_(std::move(wake)),
        guardian_(std::move(guardian)),
        handlers_(std::move(handlers)) {}

  int Backing() const override { return backing_.Get(); }

  pid_t GuardianPid() const override { return guardian_ ? guardian_->Pid() : 0; }

  void WatchReader(const std::shared_ptr<AccessEvent>& event,
                   std::function<void()> onGone) override {
    fdx::Fd pidfd(PidfdOpen(event->Pid()));
    if (!pidfd) {
      if (errno == ESRCH) {
        event->MarkGone();
        if (onGone) onGone();
      }
      return;
    }
    {
      std::lock_guard lock(mu_);
      readers_.push_back(Reader{event, std::move(pidfd), std::move(onGone)});
    }
    Wake();
  }

  void Ignore(int fd) override {
    if (::fanotify_mark(group_->Get(), FAN_MARK_ADD | FAN_MARK_IGNORE_SURV, FAN_PRE_ACCESS, fd,
                        nullptr) != 0) {
      logx::Debug("Could not let accesses through", logx::String("os_path", root_),
                  logx::String("error", std::strerror(errno)));
    }
  }

  void Unignore(int fd) override {
    // ENOENT: the file had no such mark.
    if (::fanotify_mark(group_->Get(), FAN_MARK_REMOVE | FAN_MARK_IGNORE_SURV, FAN_PRE_ACCESS, fd,
                        nullptr) != 0 &&
        errno != ENOENT) {
      logx::Warn("Could not watch accesses again", logx::String("os_path", root_),
                 logx::String("error", std::strerror(errno)));
    }
  }

  void Stop() override {
    if (stopping_.exchange(true)) return;
    // New accesses through the root stop at once; files still open keep their mount.
    if (::umount2(root_.c_str(), MNT_DETACH) != 0) {
      logx::Error("Could not unmount the sync root", logx::String("os_path", root_),
                  logx::String("error", std::strerror(errno)));
    }
    // A clean stop: nothing is left for the guardian to answer.
    if (guardian_) guardian_->Release();
    Wake();
  }

  void Run() {
    // Every access through the root waits on this thread, which does a few microseconds of work
    // per access: on a busy machine it is run ahead of ordinary work, so that a reader does not
    // wait a time slice per read. Needs CAP_SYS_NICE (the hook needs more than that anyway);
    // without it the thread keeps the usual priority.
    errno = 0;
    const int normal = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (errno == 0 &&
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kListenerNice) == 0) {
      tNormalNice = normal;
    }
    std::vector<char> buf(64 * 1024);
    for (;;) {
      std::vector<pollfd> fds = {{group_->Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
      std::vector<std::pair<std::shared_ptr<AccessEvent>, std::function<void()>>> watched;
      {
        std::lock_guard lock(mu_);
        std::erase_if(readers_, [](const Reader& r) { return r.event.expired(); });
        for (const Reader& r : readers_) {
          fds.push_back({r.pidfd.Get(), POLLIN, 0});
          watched.emplace_back(r.event.lock(), r.onGone);
        }
      }
      const int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        logx::Error("Access listener failed", logx::String("os_path", root_),
                    logx::String("error", std::strerror(errno)));
        return;
      }
      if (fds[1].revents != 0) {
        std::uint64_t v = 0;
        [[maybe_unused]] const ssize_t r = ::read(wake_.Get(), &v, sizeof v);
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (auto& [event, onGone] = watched[i - 2]; event) {
          event->MarkGone();
          if (onGone) Dispatch([&] { onGone(); });
        }
        std::lock_guard lock(mu_);
        std::erase_if(readers_, [&](const Reader& r) { return r.pidfd.Get() == fds[i].fd; });
      }
      watched.clear();
      // One read per wake: poll reports at once what is left, and a lone event costs no read
      // that finds nothing.
      if (fds[0].revents != 0) ReadEvents(buf, false);
      if (stopping_.load()) {
        // Answer what the kernel queued before the unmount took effect.
        ReadEvents(buf, true);
        return;
      }
    }
  }

 private:
  struct Reader {
    std::weak_ptr<AccessEvent> event;
    fdx::Fd pidfd;
    std::function<void()> onGone;
  };

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.Get(), &one, sizeof one);
  }

  // Reads one batch of events, or every batch until none is left (all).
  void ReadEvents(std::vector<char>& buf, bool all) {
    for (bool first = true; first || all; first = false) {
      const ssize_t len = ::read(group_->Get(), buf.data(), buf.size());
      if (len <= 0) return;  // EAGAIN: all read
      auto* m = reinterpret_cast<fanotify_event_metadata*>(buf.data());
      ssize_t left = len;
      for (; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
        if (m->vers != FANOTIFY_METADATA_VERSION) {
          logx::Error("Unknown access event format", logx::String("os_path", root_));
          return;
        }
        if (m->fd < 0) continue;  // a queue overflow carries no file
        fdx::Fd fd(m->fd);
        if (m->mask & FAN_PRE_ACCESS) {
          auto ev = std::make_shared<AccessEvent>(group_, std::move(fd), static_cast<pid_t>(m->pid),
                                                  EventRange(m));
          Dispatch([&] { handlers_.OnAccess(ev); });
        } else if (m->mask & FAN_MODIFY) {
          Dispatch([&] { handlers_.OnModify(fd.Get()); });
        }
      }
    }
  }

  // A fault in a handler costs one event, never the listener.
  template <class F>
  void Dispatch(F fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      logx::Error("Access handler crashed", logx::String("os_path", root_),
                  logx::String("error", e.what()));
    }
  }

  std::string root_;
  fdx::Fd backing_;
  std::shared_ptr<const fdx::Fd> group_;
  fdx::Fd wake_;
  std::optional<Guardian> guardian_;
  HookHandlers handlers_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<Reader> readers_;  // guarded by mu_
};

}  // namespace

AccessEvent::AccessEvent(std::shared_ptr<const fdx::Fd> group, fdx::Fd fd, pid_t pid, Range range)
    : group_(std::move(group)), fd_(std::move(fd)), pid_(pid), range_(range) {}

AccessEvent::~AccessEvent() {
  Deny(EIO);
}

void AccessEvent::Allow() {
  Answer(FAN_ALLOW);
}

void AccessEvent::Deny(int err) {
  Answer(DenyWith(err));
}

void AccessEvent::Answer(std::uint32_t response) {
  if (answered_.exchange(true)) return;
  const fanotify_response r{fd_.Get(), response};
  // ENOENT: the accessing process was killed and the kernel dropped the access.
  if (::write(group_->Get(), &r, sizeof r) != static_cast<ssize_t>(sizeof r) && errno != ENOENT) {
    logx::Warn("Could not answer an access", logx::String("error", std::strerror(errno)));
  }
}

errorx::Error GoAtNormalPriority(const contextx::Sync& ctx, std::function<void()> fn) {
  if (!tNormalNice) return contextx::Go(ctx, std::move(fn));
  return contextx::Go(ctx, [nice = *tNormalNice, fn = std::move(fn)] {
    [[maybe_unused]] const int r = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
    fn();
  });
}

std::unique_ptr<OnDemandHook> StartOnDemandHook(const contextx::Sync& ctx, const std::string& root,
                                                HookHandlers handlers, std::string* reason) {
  fdx::Fd group(
      ::fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE,
                      O_RDWR | O_LARGEFILE));
  if (!group) {
    *reason = errno == EPERM ? Reason("access events need CAP_SYS_ADMIN", errno)
                             : Reason("access events unavailable", errno);
    return nullptr;
  }
  // A mount left by a run that was killed: take it away, so the layer sees the real folder.
  while (StaleSelfMount(root)) {
    if (::umount2(root.c_str(), MNT_DETACH) != 0) {
      *reason = Reason("could not remove a stale mount of the sync root", errno);
      return nullptr;
    }
  }
  fdx::Fd backing(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!backing) {
    *reason = Reason("could not open the sync root", errno);
    return nullptr;
  }
  if (::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    *reason = Reason("could not bind-mount the sync root", errno);
    return nullptr;
  }
  if (::fanotify_mark(group.Get(), FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_PRE_ACCESS | FAN_MODIFY,
                      AT_FDCWD, root.c_str()) != 0) {
    const int err = errno;
    ::umount2(root.c_str(), MNT_DETACH);
    *reason = err == EINVAL       ? Reason("kernel without pre-content access events", err)
              : err == EOPNOTSUPP ? Reason("file system without pre-content access events", err)
                                  : Reason("could not mark the sync root", err);
    return nullptr;
  }
  fdx::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    const int err = errno;
    ::umount2(root.c_str(), MNT_DETACH);
    *reason = Reason("could not create an event descriptor", err);
    return nullptr;
  }
  std::optional<Guardian> guardian;
  if (auto g = StartGuardian(group.Get(), root)) {
    guardian = std::move(*g);
  } else {
    // On-demand access still works; only a killed client would leave reads unanswered.
    logx::Warn("Could not start the access guardian", logx::String("os_path", root),
               logx::String("error", g.error().Message()));
  }
  auto hook = std::make_shared<Hook>(root, std::move(backing), std::move(group), std::move(wake),
                                     std::move(guardian), std::move(handlers));
  if (auto err = contextx::Go(ctx, [hook] { hook->Run(); })) {
    hook->Stop();  // unmounts the root again
    *reason = "could not start the access event listener: " + err.Message();
    return nullptr;
  }

  // The owner holds the hook through this handle; the listener keeps it alive until it ends.
  class Handle final : public OnDemandHook {
   public:
    explicit Handle(std::shared_ptr<Hook> h) : h_(std::move(h)) {}
    ~Handle() override { h_->Stop(); }
    int Backing() const override { return h_->Backing(); }
    pid_t GuardianPid() const override { return h_->GuardianPid(); }
    void WatchReader(const std::shared_ptr<AccessEvent>& e, std::function<void()> onGone) override {
      h_->WatchReader(e, std::move(onGone));
    }
    void Ignore(int fd) override { h_->Ignore(fd); }
    void Unignore(int fd) override { h_->Unignore(fd); }
    void Stop() override { h_->Stop(); }

   private:
    std::shared_ptr<Hook> h_;
  };
  return std::make_unique<Handle>(hook);
}

}  // namespace cfapi::linux_layer
