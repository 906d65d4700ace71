// The directory watcher on ReadDirectoryChangesW. Each watched directory has one open handle
// associated with a single I/O completion port and at most one overlapped read pending into its
// 64 KiB buffer; one reader thread waits on the port, decodes the change records in place and
// serves add, remove and close requests, which arrive as empty completion packets.

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "x/utf16x/utf16x.h"
#include "x/windowsx/watcher.h"
#include "x/windowsx/watcher_internal.h"

namespace windowsx {

namespace {

// Keeps what follows the last slash or backslash, or the whole path when there is none:
// "C:\a\b.txt" gives "b.txt".
std::string Base(const std::string& path) {
  auto pos = path.find_last_of("\\/");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string Parent(const std::string& path) {
  auto pos = path.find_last_of("\\/");
  if (pos == std::string::npos) return ".";
  // The separator is kept so that a drive root stays rooted: "C:\x" gives "C:\" and not "C:".
  // "C:\a\b" gives "C:\a\", which CleanPath turns into "C:\a".
  return detail::CleanPath(path.substr(0, pos + 1), true);
}

// Each watch's buffer is allocated as DWORDs, which keeps the records DWORD-aligned as
// ReadDirectoryChangesW requires.
constexpr DWORD kBufferSize = 65536;
constexpr DWORD kListDirectory = 1;              // FILE_LIST_DIRECTORY
constexpr DWORD kShareAll = 7;                   // read, write and delete
constexpr DWORD kBackupOverlapped = 0x42000000;  // backup semantics + overlapped

// The notify filter that a watch mask needs.
DWORD NotifyFilter(std::uint64_t mask) {
  // Creations, deletions and both halves of a move all ask for the file-name and dir-name filters
  // together. Self-deletion, self-move, kIgnored and kProvisional add no filter, so a mask holding
  // only those gives 0, which StartRead takes as the sign to retire the watch.
  DWORD filter = 0;
  if (mask & detail::kModified) filter |= FILE_NOTIFY_CHANGE_LAST_WRITE;
  if (mask & detail::kAttrib) filter |= FILE_NOTIFY_CHANGE_ATTRIBUTES;
  if (mask & (detail::kMovedFrom | detail::kMovedTo | detail::kCreated | detail::kDeleted)) {
    filter |= FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
  }
  return filter;
}

}  // namespace

errorx::Error NewSyscallError(std::string_view call, std::uint32_t code) {
  std::string text(call);
  text += ": ";
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  if (n == 0 || msg == nullptr) {
    text += "winapi error #" + std::to_string(code);
  } else {
    while (n > 0 && (msg[n - 1] == L'\r' || msg[n - 1] == L'\n' || msg[n - 1] == L' ')) --n;
    text += utf16x::Narrow(std::wstring_view(msg, n));
  }
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate msg, so it must be released with
  // LocalFree.
  if (msg != nullptr) LocalFree(msg);
  return errorx::New(std::move(text));
}

struct Watcher::Impl {
  // The volume serial and 64-bit file index identify a directory whatever its spelling, so two
  // paths to one folder share one watch.
  struct Ino {
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD volume = 0;
    std::uint64_t index = 0;
  };
  struct Watch {
    OVERLAPPED ov{};
    Ino ino;
    detail::DirWatch state;  // state.path is written under link.Mu(): renames rewrite it
    int pending = 0;         // reads started and not yet completed
    bool retired = false;    // out of the watch map; freed once no read is pending
    // Written by the kernel while a read is pending, so a Watch may only be freed once pending is
    // back to zero.
    std::unique_ptr<DWORD[]> buf{new DWORD[kBufferSize / sizeof(DWORD)]};
  };

  detail::Link link;
  HANDLE port = nullptr;
  std::thread reader;

  // Guarded by link.Mu(): volume serial -> file index -> watch.
  std::map<DWORD, std::map<std::uint64_t, Watch*>> watches;
  // Reader only: every watch allocated, live or retired, by its overlapped record.
  std::map<const OVERLAPPED*, std::unique_ptr<Watch>> owned;

  // A packet with a null OVERLAPPED is never a read completion; Run takes it as the sign to drain
  // the request queue.
  errorx::Error Wake() const {
    if (!PostQueuedCompletionStatus(port, 0, 0, nullptr)) {
      return NewSyscallError("PostQueuedCompletionStatus", GetLastError());
    }
    return {};
  }

  void Run();
  errorx::Error AddWatch(const std::string& path, std::uint64_t flags);
  errorx::Error RemoveWatch(const std::string& path);
  errorx::Error StartRead(Watch* w);
  void DeleteWatch(Watch* w);
  void ReadEvents(Watch* w, DWORD n);

  // Delivery target of the record decoder.
  class Sink final : public detail::RecordSink {
   public:
    explicit Sink(Impl* impl) : impl_(impl) {}
    bool Deliver(const std::string& name, std::uint64_t mask) override {
      return impl_->Deliver(name, mask);
    }
    void Report(errorx::Error err) override { impl_->link.Report(std::move(err)); }
    void Renamed(const std::string& oldPath, const std::string& newPath) override;

   private:
    Impl* impl_;
  };
  void FreeRetired();

  // A zero mask delivers nothing and counts as success, so callers can pass "mask & kIgnored"
  // without checking it first.
  bool Deliver(const std::string& name, std::uint64_t mask) {
    if (mask == 0) return true;
    return link.Deliver(FSEvent{name, detail::OpOf(mask)});
  }

  // A file maps to its parent folder and a folder to itself. A missing path fails here with the
  // system's code, before any handle is opened.
  static errorx::Result<std::string> GetDir(const std::string& path) {
    DWORD attrs = GetFileAttributesW(utf16x::WidenPath(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      return errorx::Fail(NewSyscallError("GetFileAttributes", GetLastError()));
    }
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return path;
    return Parent(path);
  }

  // Backup semantics is what lets CreateFileW open a folder. The returned handle is open and
  // belongs to the caller, who keeps it or closes it.
  static errorx::Result<Ino> GetIno(const std::string& dir) {
    HANDLE h = CreateFileW(utf16x::WidenPath(dir).c_str(), kListDirectory, kShareAll, nullptr,
                           OPEN_EXISTING, kBackupOverlapped, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      return errorx::Fail(NewSyscallError("CreateFile", GetLastError()));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
      DWORD e = GetLastError();
      CloseHandle(h);
      return errorx::Fail(NewSyscallError("GetFileInformationByHandle", e));
    }
    return Ino{h, info.dwVolumeSerialNumber,
               (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  }

  // Takes link.Mu() because WatchList reads the map from other threads.
  Watch* Find(const Ino& ino) {
    std::lock_guard lock(link.Mu());
    auto v = watches.find(ino.volume);
    if (v == watches.end()) return nullptr;
    auto i = v->second.find(ino.index);
    return i == v->second.end() ? nullptr : i->second;
  }
};

errorx::Error Watcher::Impl::AddWatch(const std::string& path, std::uint64_t flags) {
  auto dir = GetDir(path);
  if (!dir) return dir.error();
  auto ino = GetIno(*dir);
  if (!ino) return ino.error();
  Watch* w = Find(*ino);
  // A second spelling of a watched folder only cost a duplicate handle, which is closed; the
  // existing watch takes the new mask.
  if (w != nullptr) {
    CloseHandle(ino->handle);
  } else {
    if (CreateIoCompletionPort(ino->handle, port, 0, 0) == nullptr) {
      DWORD e = GetLastError();
      CloseHandle(ino->handle);
      return NewSyscallError("CreateIoCompletionPort", e);
    }
    auto owner = std::make_unique<Watch>();
    w = owner.get();
    w->ino = *ino;
    w->state.path = *dir;
    // owned is keyed by the OVERLAPPED address, which is how Run maps a completion back to its
    // Watch.
    owned.emplace(&w->ov, std::move(owner));
    std::lock_guard lock(link.Mu());
    watches[ino->volume][ino->index] = w;
  }
  const bool whole = path == *dir;
  const std::string name = whole ? std::string() : Base(path);
  std::uint64_t& wanted = whole ? w->state.mask : w->state.names[name];
  // kProvisional keeps this entry from being dropped by a DeleteWatch inside StartRead. It also
  // turns an access-denied answer into Add's error instead of a self-deletion event.
  wanted |= flags | detail::kProvisional;
  if (auto err = StartRead(w)) return err;
  // StartRead may have ended the watch; only a watch still in the map keeps its entry.
  if (whole) {
    w->state.mask &= ~detail::kProvisional;
  } else if (auto it = w->state.names.find(name); it != w->state.names.end()) {
    it->second &= ~detail::kProvisional;
  }
  return {};
}

// The folder is opened only to learn its identity, and that handle is closed at once.
errorx::Error Watcher::Impl::RemoveWatch(const std::string& path) {
  auto dir = GetDir(path);
  if (!dir) return dir.error();
  auto ino = GetIno(*dir);
  if (!ino) return ino.error();
  Watch* w = Find(*ino);
  if (!CloseHandle(ino->handle)) link.Report(NewSyscallError("CloseHandle", GetLastError()));
  if (w == nullptr) return errorx::New("can't remove non-existent watcher: " + path);
  if (path == *dir) {
    Deliver(*dir, w->state.mask & detail::kIgnored);
    w->state.mask = 0;
  } else {
    const std::string name = Base(path);
    auto it = w->state.names.find(name);
    if (it != w->state.names.end()) {
      Deliver(detail::JoinWindows(*dir, name), it->second & detail::kIgnored);
      w->state.names.erase(it);
    }
  }
  // Restarts the read with the narrower filter, or retires the watch when nothing is left to
  // watch.
  return StartRead(w);
}

// Drops every entry that is not provisional, delivering each one's kIgnored bit. The StartRead
// that follows then usually finds no filter and retires the watch.
void Watcher::Impl::DeleteWatch(Watch* w) {
  for (auto it = w->state.names.begin(); it != w->state.names.end();) {
    if (it->second & detail::kProvisional) {
      ++it;
      continue;
    }
    Deliver(detail::JoinWindows(w->state.path, it->first), it->second & detail::kIgnored);
    it = w->state.names.erase(it);
  }
  if (w->state.mask != 0 && !(w->state.mask & detail::kProvisional)) {
    Deliver(w->state.path, w->state.mask & detail::kIgnored);
  }
  w->state.mask = 0;
}

// A retired watch has no handle left, so there is nothing to restart.
errorx::Error Watcher::Impl::StartRead(Watch* w) {
  if (w->retired) return {};
  // Cancelling first means a watch never has two reads pending on its buffer. The cancelled read
  // completes later with ERROR_OPERATION_ABORTED, which Run skips.
  if (!CancelIo(w->ino.handle)) {
    link.Report(NewSyscallError("CancelIo", GetLastError()));
    DeleteWatch(w);
  }
  // The filter comes from the union of the folder's mask and every per-name mask.
  std::uint64_t wanted = w->state.mask;
  for (const auto& [name, mask] : w->state.names) wanted |= mask;
  const DWORD filter = NotifyFilter(wanted);
  if (filter != 0) {
    if (ReadDirectoryChangesW(w->ino.handle, w->buf.get(), kBufferSize, TRUE, filter, nullptr,
                              &w->ov, nullptr)) {
      ++w->pending;
      return {};
    }
    const DWORD e = GetLastError();
    errorx::Error err;
    if (e == ERROR_ACCESS_DENIED && !(w->state.mask & detail::kProvisional)) {
      // The directory went away between two reads.
      Deliver(w->state.path, w->state.mask & detail::kDeleteSelf);
    } else {
      err = NewSyscallError("ReadDirectoryChanges", e);
    }
    DeleteWatch(w);
    // After DeleteWatch this second call normally finds no filter and retires the watch.
    if (auto retireErr = StartRead(w)) link.Report(retireErr);
    return err;
  }
  // The retire path: close the handle and leave the map, but stay in owned until the pending reads
  // come back.
  if (!CloseHandle(w->ino.handle)) link.Report(NewSyscallError("CloseHandle", GetLastError()));
  w->ino.handle = INVALID_HANDLE_VALUE;
  w->retired = true;
  std::lock_guard lock(link.Mu());
  auto v = watches.find(w->ino.volume);
  if (v != watches.end()) {
    v->second.erase(w->ino.index);
    if (v->second.empty()) watches.erase(v);
  }
  return {};
}

// Rewrites the path of every watch at or below oldPath. With "C:\a" renamed to "C:\z", "C:\a\b"
// becomes "C:\z\b".
void Watcher::Impl::Sink::Renamed(const std::string& oldPath, const std::string& newPath) {
  std::lock_guard lock(impl_->link.Mu());
  for (auto& [volume, byIndex] : impl_->watches) {
    for (auto& [index, other] : byIndex) {
      std::string& path = other->state.path;
      // Whole path elements only: renaming "a" leaves "ab" alone.
      const bool below = path.rfind(oldPath, 0) == 0 &&
                         (path.size() == oldPath.size() || path[oldPath.size()] == '\\');
      if (below) path = newPath + path.substr(oldPath.size());
    }
  }
}

// Decodes only the first n bytes that the completion reported filled.
void Watcher::Impl::ReadEvents(Watch* w, DWORD n) {
  Sink sink(this);
  detail::DecodeRecords(std::span<const unsigned char>(
                            reinterpret_cast<const unsigned char*>(w->buf.get()), kBufferSize),
                        n, w->state, sink);
}

// Frees only watches that are retired and have no read pending, so the kernel never writes into
// freed memory.
void Watcher::Impl::FreeRetired() {
  for (auto it = owned.begin(); it != owned.end();) {
    if (it->second->retired && it->second->pending == 0) {
      it = owned.erase(it);
    } else {
      ++it;
    }
  }
}

void Watcher::Impl::Run() {
  while (!link.Closing()) {
    FreeRetired();
    DWORD n = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(port, &n, &key, &ov, INFINITE);
    const DWORD qerr = ok ? 0 : GetLastError();
    // A null OVERLAPPED is either a wake packet or a failure of the port itself.
    if (ov == nullptr) {
      if (!ok) {
        link.Report(NewSyscallError("GetQueuedCompletionPort", qerr));
        continue;
      }
      // One wake serves every queued request, so several posts for one batch are harmless. Replies
      // go out here on the reader thread, in order with its reads.
      while (auto req = link.TakeRequest()) {
        const std::string path = detail::CleanPath(req->path, true);
        errorx::Error err =
            req->op == detail::RequestOp::kAdd ? AddWatch(path, req->flags) : RemoveWatch(path);
        req->reply.TrySend(std::move(err));
      }
      continue;
    }
    auto found = owned.find(ov);
    if (found == owned.end()) continue;
    Watch* w = found->second.get();
    // The count is lowered before the retired check, so a retired watch's last completion still
    // lets FreeRetired release it.
    --w->pending;
    if (w->retired) continue;

    switch (qerr) {
      case 0:
        break;
      case ERROR_ACCESS_DENIED:
        // The watched directory has gone.
        Deliver(w->state.path, w->state.mask & detail::kDeleteSelf);
        DeleteWatch(w);
        if (auto err = StartRead(w)) link.Report(err);
        continue;
      case ERROR_OPERATION_ABORTED:
        continue;  // a read cancelled by the next StartRead
      case ERROR_MORE_DATA:
        // The whole buffer is treated as filled for decoding.
        n = kBufferSize;
        break;
      default:
        link.Report(NewSyscallError("GetQueuedCompletionPort", qerr));
        continue;
    }
    ReadEvents(w, n);
    // Once closing, the read is not restarted; the shutdown below retires every watch.
    if (link.Closing()) break;
    if (auto err = StartRead(w)) link.Report(err);
  }

  // Leaving: end every watch, which cancels its read and closes its handle.
  std::vector<Watch*> all;
  {
    std::lock_guard lock(link.Mu());
    for (auto& [volume, byIndex] : watches) {
      for (auto& [index, w] : byIndex) all.push_back(w);
    }
  }
  for (Watch* w : all) {
    DeleteWatch(w);
    if (auto err = StartRead(w)) link.Report(err);
  }
  // Cancelled reads still own their buffers until their completions come back.
  for (;;) {
    bool waiting = false;
    // The drain goes on while any owned watch still has a read in flight.
    for (const auto& [ov, w] : owned) waiting = waiting || w->pending > 0;
    if (!waiting) break;
    DWORD n = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    // A five-second wait that returns no packet ends the drain, so a lost completion cannot hang
    // Close.
    if (!GetQueuedCompletionStatus(port, &n, &key, &ov, 5000) && ov == nullptr) break;
    if (auto it = owned.find(ov); it != owned.end()) --it->second->pending;
  }
  errorx::Error result;
  if (!CloseHandle(port)) result = NewSyscallError("CloseHandle", GetLastError());
  port = nullptr;
  owned.clear();
  // Finish is called only after the port is closed and every watch is freed.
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

// Close asks the reader to stop, and the join waits for its drain so that Impl outlives every
// pending read.
Watcher::~Watcher() {
  (void)Close();
  if (impl_->reader.joinable()) impl_->reader.join();
}

// Gives one path per folder identity, in volume and index order rather than the order of Add.
std::vector<std::string> Watcher::WatchList() const {
  std::lock_guard lock(impl_->link.Mu());
  std::vector<std::string> out;
  for (const auto& [volume, byIndex] : impl_->watches) {
    for (const auto& [index, w] : byIndex) out.push_back(w->state.path);
  }
  return out;
}

errorx::Result<std::unique_ptr<Watcher>> NewWatcher() {
  auto impl = std::make_unique<Watcher::Impl>();
  impl->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  if (impl->port == nullptr) {
    return errorx::Fail(NewSyscallError("CreateIoCompletionPort", GetLastError()));
  }
  Watcher::Impl* raw = impl.get();
  // The raw pointer stays valid because moving the unique_ptr into Watcher does not move the Impl
  // it points to.
  raw->reader = std::thread([raw] { raw->Run(); });
  return std::make_unique<Watcher>(std::move(impl));
}

}  // namespace windowsx
