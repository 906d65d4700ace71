// The directory watcher on inotify. One kernel watch per directory of each watched subtree; the
// reader thread owns the inotify descriptor and every table below, and adds and drops kernel
// watches as directories appear, move and go.

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "x/fdx/fdx.h"
#include "x/windowsx/watcher.h"
#include "x/windowsx/watcher_internal.h"

namespace windowsx {

errorx::Error NewSyscallError(std::string_view call, std::uint32_t code) {
  std::string text(call);
  text += ": ";
  text += std::system_category().message(static_cast<int>(code));
  return errorx::New(std::move(text));
}

namespace {

constexpr std::uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_EXCL_UNLINK | IN_ONLYDIR;
constexpr std::uint32_t kFileMask =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::string Join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// True when path is dir or lies below it.
bool Within(std::string_view path, std::string_view dir) {
  if (path.size() < dir.size() || path.substr(0, dir.size()) != dir) return false;
  return path.size() == dir.size() || path[dir.size()] == '/' || dir == "/";
}

// A name in a watched folder, as one inotify record gives it (pointing into the read buffer).
using WatchedName = std::pair<int, std::string_view>;
struct WatchedNameHash {
  std::size_t operator()(const WatchedName& n) const noexcept {
    return std::hash<std::string_view>{}(n.second) ^ (static_cast<std::size_t>(n.first) << 1);
  }
};

}  // namespace

struct Watcher::Impl {
  struct Root {
    std::string path;
    int wd = -1;
    bool isDir = false;
  };
  using Identity = std::pair<dev_t, ino_t>;

  // Folders of a new watch that could not be watched themselves, told to Add's caller at once
  // instead of on Errors(), which nobody may be reading yet.
  struct TreeFailures {
    std::size_t count = 0;
    int firstErrno = 0;
    std::string firstPath;
  };

  detail::Link link;
  fdx::Fd inotifyFd;
  fdx::Fd wakeFd;
  std::thread reader;

  // Guarded by link.Mu() (written only by the reader, which therefore reads it without the lock).
  std::map<Identity, Root> roots;

  // Reader only.
  std::unordered_map<int, std::string> wdPath;  // every kernel watch and the path it stands for
  std::map<std::string, int> pathWd;            // the same, ordered for subtree ranges
  std::unordered_map<std::uint32_t, std::string> movedAway;  // rename cookie -> old folder path
  FSEvent lastWrite;                 // the last Write delivered, while nothing else followed it
  std::uint64_t lastWriteBatch = 0;  // the read that lastWrite came from
  std::uint64_t batch = 0;           // counts the reads of the inotify descriptor
  // The files (watch and name) that the current read reports as created or written.
  std::unordered_set<WatchedName, WatchedNameHash> madeOrWritten;
  alignas(inotify_event) char buf[65536];

  errorx::Error Wake() const {
    std::uint64_t one = 1;
    if (write(wakeFd.Get(), &one, sizeof one) < 0) return NewSyscallError("write", errno);
    return {};
  }

  void Run();
  void Serve(detail::Request& req);
  errorx::Error AddRoot(const std::string& path);
  errorx::Error RemoveRoot(const std::string& path);
  void ReadEvents();
  void HandleEvent(const inotify_event& ev);

  // A save gives several records (each write, then the close). A Write repeating the last event
  // is left out only while that event still tells the consumer to look at the file: it came
  // from the same read (so the change was made before the consumer could have looked), or it
  // still waits in Events() (which hands out in order, so a non-empty channel still holds the
  // last event). A change made after the consumer took the Write is reported again.
  bool Deliver(std::string name, NotifyOp op) {
    if (op == windowsx::Write) {
      if (lastWrite.Op == windowsx::Write && lastWrite.Name == name &&
          (lastWriteBatch == batch || link.events.Len() > 0)) {
        return true;
      }
      lastWrite = FSEvent{name, op};
      lastWriteBatch = batch;
    } else {
      lastWrite = FSEvent{};
    }
    return link.Deliver(FSEvent{std::move(name), op});
  }

  const Root* RootOfWd(int wd) const {
    for (const auto& [id, root] : roots) {
      if (root.wd == wd) return &root;
    }
    return nullptr;
  }
  bool IsRootWd(int wd) const { return RootOfWd(wd) != nullptr; }

  void Track(int wd, const std::string& path) {
    auto [it, inserted] = wdPath.try_emplace(wd, path);
    if (!inserted && it->second != path) {
      pathWd.erase(it->second);
      it->second = path;
    }
    pathWd[path] = wd;
  }
  void Untrack(int wd) {
    auto it = wdPath.find(wd);
    if (it == wdPath.end()) return;
    auto pit = pathWd.find(it->second);
    if (pit != pathWd.end() && pit->second == wd) pathWd.erase(pit);
    wdPath.erase(it);
  }

  // Watches dir and every folder below it. With report set, everything found below dir is
  // delivered as created: it arrived before its folder was watched. A folder below dir that
  // cannot be watched is counted in failures when given, else reported on Errors(). Returns
  // false when a delivery was cut short by a close request.
  bool WatchTree(const std::string& dir, bool report, errorx::Error* rootErr,
                 TreeFailures* failures = nullptr);
  // Drops the kernel watches of dir and every folder below it, except those of roots and, with
  // keepCovered, those still inside another root's subtree.
  void DropTree(const std::string& dir, bool keepCovered);
  // Points the watches of a moved folder and everything below it at the new path.
  void MoveTree(const std::string& from, const std::string& to);
  void EndRoot(Identity id);
};

bool Watcher::Impl::WatchTree(const std::string& dir, bool report, errorx::Error* rootErr,
                              TreeFailures* failures) {
  std::vector<std::string> pending{dir};
  bool first = true;
  while (!pending.empty()) {
    std::string path = std::move(pending.back());
    pending.pop_back();
    int wd =
        inotify_add_watch(inotifyFd.Get(), path.c_str(), kDirMask | (first ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) {
      int e = errno;
      if (first) {
        *rootErr = NewSyscallError("inotify_add_watch", e);
        return true;
      }
      // A folder that vanished or was replaced meanwhile has its own events; running out of
      // kernel watches is a lost subtree and is said so.
      if (e != ENOENT && e != ENOTDIR) {
        if (failures != nullptr) {
          if (failures->count++ == 0) {
            failures->firstErrno = e;
            failures->firstPath = path;
          }
        } else if (!link.Report(errorx::WrapAs(errorx::New(path),
                                               NewSyscallError("inotify_add_watch", e)))) {
          return false;
        }
      }
      first = false;
      continue;
    }
    first = false;
    Track(wd, path);
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(path.c_str()), closedir);
    if (d == nullptr) continue;
    while (dirent* ent = readdir(d.get())) {
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      std::string child = Join(path, name);
      bool isDir = ent->d_type == DT_DIR;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st;
        isDir = lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (report && !Deliver(child, windowsx::Create)) return false;
      if (isDir) pending.push_back(std::move(child));
    }
  }
  return true;
}

void Watcher::Impl::DropTree(const std::string& dir, bool keepCovered) {
  std::vector<int> drop;
  for (auto it = pathWd.lower_bound(dir); it != pathWd.end() && it->first.starts_with(dir); ++it) {
    if (!Within(it->first, dir) || IsRootWd(it->second)) continue;
    if (keepCovered) {
      bool covered = false;
      for (const auto& [id, root] : roots) {
        covered = covered || (root.isDir && Within(it->first, root.path));
      }
      if (covered) continue;
    }
    drop.push_back(it->second);
  }
  for (int wd : drop) {
    inotify_rm_watch(inotifyFd.Get(), wd);  // fails harmlessly for a folder already gone
    Untrack(wd);
  }
}

void Watcher::Impl::MoveTree(const std::string& from, const std::string& to) {
  std::vector<std::pair<int, std::string>> moved;
  for (auto it = pathWd.lower_bound(from); it != pathWd.end() && it->first.starts_with(from);
       ++it) {
    if (Within(it->first, from)) moved.emplace_back(it->second, to + it->first.substr(from.size()));
  }
  for (const auto& [wd, path] : moved) Untrack(wd);
  for (const auto& [wd, path] : moved) Track(wd, path);
  std::lock_guard lock(link.Mu());
  for (auto& [id, root] : roots) {
    if (Within(root.path, from)) root.path = to + root.path.substr(from.size());
  }
}

void Watcher::Impl::EndRoot(Identity id) {
  auto it = roots.find(id);
  if (it == roots.end()) return;
  Root root = it->second;
  {
    std::lock_guard lock(link.Mu());
    roots.erase(it);
  }
  // The kernel watch of the root itself goes unless another root still covers the folder.
  bool covered = false;
  for (const auto& [other, r] : roots) covered = covered || (r.isDir && Within(root.path, r.path));
  if (root.isDir) DropTree(root.path, true);
  if (!covered && !IsRootWd(root.wd)) {
    inotify_rm_watch(inotifyFd.Get(), root.wd);
    Untrack(root.wd);
  }
}

errorx::Error Watcher::Impl::AddRoot(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return NewSyscallError("stat", errno);
  Identity id{st.st_dev, st.st_ino};
  if (roots.contains(id)) return {};
  Root root{path, -1, S_ISDIR(st.st_mode)};
  TreeFailures failures;
  if (root.isDir) {
    errorx::Error err;
    WatchTree(path, false, &err, &failures);
    if (err) return err;
    auto it = pathWd.find(path);
    if (it == pathWd.end()) return errorx::New("watch of " + path + " vanished");
    root.wd = it->second;
  } else {
    root.wd = inotify_add_watch(inotifyFd.Get(), path.c_str(), kFileMask);
    if (root.wd < 0) return NewSyscallError("inotify_add_watch", errno);
    Track(root.wd, path);
  }
  {
    std::lock_guard lock(link.Mu());
    roots.emplace(id, std::move(root));
  }
  if (failures.count == 0) return {};
  // The rest of the tree stays watched; the caller learns what is missing and what to do.
  std::string text = "could not watch " + std::to_string(failures.count) +
                     (failures.count == 1 ? " folder" : " folders") + " below " + path +
                     " (first " + failures.firstPath + ")";
  if (failures.firstErrno == ENOSPC) {
    text += "; raise the limit of inotify watches (fs.inotify.max_user_watches)";
  }
  // Not Wrap: a path is no format.
  return errorx::WrapAs(errorx::New(std::move(text)),
                        NewSyscallError("inotify_add_watch", failures.firstErrno));
}

errorx::Error Watcher::Impl::RemoveRoot(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return NewSyscallError("stat", errno);
  Identity id{st.st_dev, st.st_ino};
  if (!roots.contains(id)) return errorx::New("can't remove non-existent watcher: " + path);
  EndRoot(id);
  return {};
}

void Watcher::Impl::Serve(detail::Request& req) {
  std::string path = detail::CleanPath(req.path, false);
  errorx::Error err = req.op == detail::RequestOp::kAdd ? AddRoot(path) : RemoveRoot(path);
  req.reply.TrySend(std::move(err));
}

// A file made unnamed (O_TMPFILE) and given a name only once it is complete is reported, for
// what is done to it before and through the descriptor it was made with, under the kernel's
// stand-in name "#<inode>", which names nothing in the folder. Such events are dropped: the
// file appears with its real name when it is linked. A real item with such a name still exists
// and keeps its events.
bool UnnamedFileEvent(const inotify_event& ev, const std::string& full) {
  if ((ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) == 0 ||
      (ev.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0) {
    return false;
  }
  const std::string_view name = ev.name;
  if (name.size() < 2 || name[0] != '#' ||
      name.find_first_not_of("0123456789", 1) != std::string_view::npos) {
    return false;
  }
  struct stat st;
  return ::lstat(full.c_str(), &st) != 0 && errno == ENOENT;
}

void Watcher::Impl::HandleEvent(const inotify_event& ev) {
  if (ev.mask & IN_Q_OVERFLOW) {
    if (!link.Report(errorx::New("inotify queue overflowed, events have likely been missed"))) {
      return;
    }
    // Folders made while events were dropped would otherwise stay unwatched for good.
    std::vector<std::string> dirs;
    for (const auto& [id, root] : roots) {
      if (root.isDir) dirs.push_back(root.path);
    }
    for (const auto& dir : dirs) {
      errorx::Error unused;
      if (!WatchTree(dir, false, &unused)) return;
    }
    return;
  }
  auto it = wdPath.find(ev.wd);
  if (it == wdPath.end()) return;  // a watch dropped already
  const std::string dir = it->second;

  if (ev.len == 0 || ev.name[0] == '\0') {
    // The watched item itself.
    if (ev.mask & IN_IGNORED) {
      for (const auto& [id, root] : roots) {
        if (root.wd == ev.wd) {
          EndRoot(id);
          break;
        }
      }
      Untrack(ev.wd);
      return;
    }
    const Root* root = RootOfWd(ev.wd);
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      NotifyOp op = (ev.mask & IN_DELETE_SELF) ? windowsx::Remove : windowsx::Rename;
      if (root != nullptr) {
        std::string path = root->path;
        for (const auto& [id, r] : roots) {
          if (r.wd == ev.wd) {
            EndRoot(id);
            break;
          }
        }
        Deliver(path, op);
        return;
      }
      // A folder moved out of the tree: its old name was reported by its parent and no new
      // name inside the tree followed, so nothing below it is ours any more.
      for (auto m = movedAway.begin(); m != movedAway.end(); ++m) {
        if (m->second == dir) {
          DropTree(dir, false);
          movedAway.erase(m);
          break;
        }
      }
      return;
    }
    if (root != nullptr && !root->isDir) {
      if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
        Deliver(root->path, windowsx::Write);
      } else if (ev.mask & IN_ATTRIB) {
        Deliver(root->path, windowsx::Chmod);
      }
    }
    return;
  }

  std::string full = Join(dir, ev.name);
  const bool isDir = (ev.mask & IN_ISDIR) != 0;
  if (UnnamedFileEvent(ev, full)) return;
  if (ev.mask & IN_CREATE) {
    if (!Deliver(full, windowsx::Create)) return;
    errorx::Error unused;
    if (isDir) WatchTree(full, true, &unused);
  } else if (ev.mask & IN_MOVED_FROM) {
    if (isDir) movedAway[ev.cookie] = full;
    Deliver(full, windowsx::Rename);
  } else if (ev.mask & IN_MOVED_TO) {
    if (isDir) {
      auto m = movedAway.find(ev.cookie);
      if (m != movedAway.end()) {
        MoveTree(m->second, full);
        movedAway.erase(m);
        Deliver(full, windowsx::Create);
      } else if (Deliver(full, windowsx::Create)) {
        // A folder that left again before it could be watched has its own events.
        errorx::Error unused;
        WatchTree(full, true, &unused);
      }
    } else {
      Deliver(full, windowsx::Create);
    }
  } else if (ev.mask & IN_DELETE) {
    if (isDir) DropTree(full, false);
    Deliver(full, windowsx::Remove);
  } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
    Deliver(full, windowsx::Write);
  } else if (ev.mask & IN_ATTRIB) {
    // A file's attribute change tells the consumer to look at its folder, which a creation or
    // write of the same file in the same read tells too: a new placeholder is named, given its
    // state and reported written, all at once. A folder's is kept: its creation or write has
    // the folder itself looked at, not the folder it is in.
    if (!isDir && madeOrWritten.contains(WatchedName{ev.wd, ev.name})) return;
    Deliver(full, windowsx::Chmod);
  }
}

void Watcher::Impl::ReadEvents() {
  ssize_t n = read(inotifyFd.Get(), buf, sizeof buf);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) link.Report(NewSyscallError("read", errno));
    return;
  }
  if (n == 0) {
    link.Report(errorx::New("short read in readEvents()"));
    return;
  }
  ++batch;
  const auto size = static_cast<std::size_t>(n);
  madeOrWritten.clear();
  for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
    at += sizeof(inotify_event) + ev->len;
    if (at > size) break;  // reported by the loop below
    if (ev->len != 0 && (ev->mask & IN_ISDIR) == 0 &&
        (ev->mask & (IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE)) != 0) {
      madeOrWritten.emplace(ev->wd, std::string_view(ev->name));
    }
  }
  std::size_t offset = 0;
  while (offset + sizeof(inotify_event) <= size && !link.Closing()) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + offset);
    offset += sizeof(inotify_event) + ev->len;
    if (offset > size) {
      link.Report(
          errorx::New("inotify returned a truncated record, events have likely been missed"));
      return;
    }
    HandleEvent(*ev);
  }
}

void Watcher::Impl::Run() {
  errorx::Error failed;
  while (!link.Closing()) {
    pollfd fds[2] = {{inotifyFd.Get(), POLLIN, 0}, {wakeFd.Get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failed = NewSyscallError("poll", errno);
      link.Report(failed);
      // Nothing can be watched any more; only a close request is still served.
      link.RefuseUntilClose(failed);
      break;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      if (read(wakeFd.Get(), &count, sizeof count) < 0 && errno != EAGAIN) {
        link.Report(NewSyscallError("read", errno));
      }
      while (auto req = link.TakeRequest()) Serve(*req);
    }
    if (!link.Closing() && (fds[0].revents & POLLIN)) ReadEvents();
  }

  // Leaving: every watch ends with the inotify descriptor.
  {
    std::lock_guard lock(link.Mu());
    roots.clear();
  }
  wdPath.clear();
  pathWd.clear();
  // The inotify descriptor is closed by hand: its result is Close's answer.
  errorx::Error result;
  if (close(inotifyFd.Release()) != 0) result = NewSyscallError("close", errno);
  wakeFd.Reset();
  link.Finish(result);
}

detail::Link& Watcher::link() const {
  return impl_->link;
}
errorx::Error Watcher::WakeReader() const {
  return impl_->Wake();
}
// Defined here, where Impl is complete.
Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Watcher::~Watcher() {
  (void)Close();
  if (impl_->reader.joinable()) impl_->reader.join();
}

std::vector<std::string> Watcher::WatchList() const {
  std::lock_guard lock(impl_->link.Mu());
  std::vector<std::string> out;
  for (const auto& [id, root] : impl_->roots) out.push_back(root.path);
  return out;
}

errorx::Result<std::unique_ptr<Watcher>> NewWatcher() {
  auto impl = std::make_unique<Watcher::Impl>();
  impl->inotifyFd.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl->inotifyFd) return errorx::Fail(NewSyscallError("inotify_init1", errno));
  impl->wakeFd.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->wakeFd) return errorx::Fail(NewSyscallError("eventfd", errno));
  Watcher::Impl* raw = impl.get();
  raw->reader = std::thread([raw] { raw->Run(); });
  return std::make_unique<Watcher>(std::move(impl));
}

}  // namespace windowsx
