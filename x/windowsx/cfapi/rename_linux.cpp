#include "x/windowsx/cfapi/rename_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "x/logx/logx.h"
#include "x/windowsx/cfapi/layer_linux.h"

namespace cfapi::linux_layer {
namespace {

constexpr std::uint32_t kMask = IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR;
// A move-from whose move-to has not come within this time left the root.
constexpr int kPairWaitMs = 50;

std::mutex& SeamMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::function<void()>& BeforeRead() {
  static auto* fn = new std::function<void()>();
  return *fn;
}

struct Pending {
  std::uint32_t cookie = 0;
  std::string path;
  bool isDir = false;
};

// A placeholder found in a folder the watcher began to watch only after the folder was made
// (`mkdir new && mv file new/`): a move into it came before its watch, so its move-to was never
// reported. Only the layer makes placeholders, so one appearing there was moved or copied in.
struct Arrival {
  std::string path;
  bool isDir = false;
  std::chrono::steady_clock::time_point seen;
};
// How long an arrival can stand for a move-from that found no move-to: the move-from follows
// the folder's creation in the queue, so it is read within moments of the arrival being found.
constexpr auto kArrivalLife = std::chrono::seconds(2);

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsPlaceholder(const std::string& path) {
  return ::lgetxattr(path.c_str(), kStateAttribute, nullptr, 0) >= 0;
}

// Owned by the watcher thread, except the two descriptors, which Stop only writes to.
struct State {
  CfConnectionKey key;
  std::string root;
  int ino = -1;
  int stopFd = -1;
  std::unordered_map<int, std::string> paths;  // watch -> folder; watcher thread only
  std::vector<Arrival> arrivals;               // watcher thread only

  ~State() {
    if (ino >= 0) ::close(ino);
    if (stopFd >= 0) ::close(stopFd);
  }

  // Watches dir and every folder below it. A folder just made (`made`) is watched only after
  // its creation was read, so the placeholders already in it are kept as arrivals.
  void WatchTree(const std::string& dir, bool made = false) {
    AddWatch(dir);
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(
        dir, std::filesystem::directory_options::skip_permission_denied, ec);
    const auto now = std::chrono::steady_clock::now();
    if (made) DropExpiredArrivals(now);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const bool isDir = it->is_directory(ec) && !it->is_symlink(ec);
      if (isDir) AddWatch(it->path().string());
      if (made && IsPlaceholder(it->path().string())) {
        arrivals.push_back({it->path().string(), isDir, now});
      }
    }
  }

  // Arrivals are dropped once too old to be claimed, so a long run of new folders (a first
  // synchronisation) does not pile them up.
  void DropExpiredArrivals(std::chrono::steady_clock::time_point now) {
    std::erase_if(arrivals, [&](const Arrival& a) { return now - a.seen > kArrivalLife; });
  }

  // The arrival that a move-from without its move-to went to: the one placeholder of the same
  // name and kind found in a newly watched folder. None when there is none or more than one.
  std::optional<std::string> ClaimArrival(const Pending& p) {
    DropExpiredArrivals(std::chrono::steady_clock::now());
    auto match = arrivals.end();
    for (auto it = arrivals.begin(); it != arrivals.end(); ++it) {
      if (it->isDir != p.isDir || BaseName(it->path) != BaseName(p.path)) continue;
      if (!IsPlaceholder(it->path)) continue;            // gone again since it was found
      if (match != arrivals.end()) return std::nullopt;  // two candidates: neither is sure
      match = it;
    }
    if (match == arrivals.end()) return std::nullopt;
    std::string to = std::move(match->path);
    arrivals.erase(match);
    return to;
  }

  void AddWatch(const std::string& dir) {
    const int wd = ::inotify_add_watch(ino, dir.c_str(), kMask | IN_DONT_FOLLOW);
    if (wd >= 0) {
      paths[wd] = dir;
      return;
    }
    // Renames below this folder will not be reported; say so rather than miss them silently.
    if (errno != ENOENT && errno != ENOTDIR) {
      logx::Warn("Could not watch folder for renames", logx::String("os_path", dir),
                 logx::String("error", std::strerror(errno)));
    }
  }

  // A folder moved from `from` to `to`: its watches and those below follow it.
  void MoveTree(const std::string& from, const std::string& to) {
    for (auto& [wd, p] : paths) {
      if (p == from) {
        p = to;
      } else if (p.size() > from.size() && p.compare(0, from.size(), from) == 0 &&
                 p[from.size()] == '/') {
        p = to + p.substr(from.size());
      }
    }
  }

  void DropTree(const std::string& dir) {
    for (auto it = paths.begin(); it != paths.end();) {
      const std::string& p = it->second;
      if (p == dir ||
          (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/')) {
        ::inotify_rm_watch(ino, it->first);
        it = paths.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A move-from whose move-to will not come: the item left the root, or went into a folder
  // that was not watched yet (then it is among the arrivals).
  void Forget(std::optional<Pending>& pending) {
    if (!pending) return;
    if (auto to = ClaimArrival(*pending)) {
      if (pending->isDir) MoveTree(pending->path, *to);
      RaiseRenameCompletion(key, pending->path, *to);
    } else if (pending->isDir) {
      DropTree(pending->path);
    }
    pending.reset();
  }

  void Handle(const inotify_event& ev, std::optional<Pending>& pending) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Folders created meanwhile may have no watch yet: look at the whole tree again.
      logx::Warn("Rename events lost", logx::String("os_path", root));
      Forget(pending);
      WatchTree(root);
      return;
    }
    if (ev.mask & IN_IGNORED) {
      paths.erase(ev.wd);
      return;
    }
    auto it = paths.find(ev.wd);
    if (it == paths.end() || ev.len == 0) return;
    const std::string path = it->second + "/" + ev.name;
    const bool isDir = (ev.mask & IN_ISDIR) != 0;
    if (ev.mask & IN_MOVED_FROM) {
      Forget(pending);
      pending = Pending{ev.cookie, path, isDir};
    } else if (ev.mask & IN_MOVED_TO) {
      if (pending && pending->cookie == ev.cookie) {
        const std::string from = pending->path;
        pending.reset();
        // Its move-to came after all: it is no arrival that another move-from could claim.
        std::erase_if(arrivals, [&](const Arrival& a) { return a.path == path; });
        if (isDir) MoveTree(from, path);
        RaiseRenameCompletion(key, from, path);
      } else {
        Forget(pending);
        if (isDir) WatchTree(path);
      }
    } else if ((ev.mask & IN_CREATE) && isDir) {
      WatchTree(path, true);
    }
  }

  void Run() {
    std::vector<char> buf(64 * 1024);
    std::optional<Pending> pending;
    for (;;) {
      pollfd fds[2] = {{ino, POLLIN, 0}, {stopFd, POLLIN, 0}};
      const int n = ::poll(fds, 2, pending ? kPairWaitMs : -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        logx::Error("Rename watcher failed", logx::String("os_path", root),
                    logx::String("error", std::strerror(errno)));
        return;
      }
      if (fds[1].revents != 0) return;
      if (n == 0) {  // the move-from had no move-to: the item left the root
        Forget(pending);
        continue;
      }
      std::function<void()> before;
      {
        std::lock_guard lock(SeamMutex());
        before = BeforeRead();
      }
      if (before) before();
      const ssize_t len = ::read(ino, buf.data(), buf.size());
      if (len <= 0) continue;
      for (ssize_t at = 0; at < len;) {
        inotify_event ev{};
        std::memcpy(&ev, buf.data() + at, sizeof ev);
        // The name follows the fixed part; hand it over through a properly aligned copy.
        std::vector<char> whole(sizeof ev + ev.len + 1, '\0');
        std::memcpy(whole.data(), buf.data() + at, sizeof ev + ev.len);
        Handle(*reinterpret_cast<const inotify_event*>(whole.data()), pending);
        at += static_cast<ssize_t>(sizeof ev + ev.len);
      }
    }
  }
};

class InotifyWatcher final : public RenameWatcher {
 public:
  explicit InotifyWatcher(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void Stop() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(s_->stopFd, &one, sizeof one);
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace

void SetRenameWatcherBeforeRead(std::function<void()> fn) {
  std::lock_guard lock(SeamMutex());
  BeforeRead() = std::move(fn);
}

errorx::Result<std::unique_ptr<RenameWatcher>> StartRenameWatcher(const contextx::Sync& ctx,
                                                                  CfConnectionKey key,
                                                                  const std::string& root) {
  auto s = std::make_shared<State>();
  s->key = key;
  s->root = root;
  s->ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s->ino < 0) return errorx::Fail(ErrnoError(errno));
  s->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->stopFd < 0) return errorx::Fail(ErrnoError(errno));
  s->WatchTree(root);
  if (s->paths.empty()) return errorx::Fail(ErrnoError(errno));
  if (auto err = contextx::Go(ctx, [s] { s->Run(); })) return errorx::Fail(err);
  return std::unique_ptr<RenameWatcher>(std::make_unique<InotifyWatcher>(s));
}

}  // namespace cfapi::linux_layer
