// The on-demand hook of the Linux layer: other programs' accesses to data that is not on disk
// are held by the kernel until this process answers them.
//
// Start bind-mounts the sync root onto itself and marks that mount (and nothing else) for
// fanotify pre-content access events, so only accesses through the visible root wait on us.
// The layer reaches its files through Backing(), a descriptor of the root taken before the
// mount: accesses through it raise no events, so the layer never waits on itself. The kernel
// also raises no events for writes through an event's own descriptor.
//
// The listener thread (on the context given to Start) reads the events: an access is handed to
// OnAccess, which must answer it or hand it on without blocking; a modification by another
// program is handed to OnModify with a descriptor of the file (valid during the call only).
// While an access waits, its Gone() channel closes if the reading process exits.
//
// Ignore/Unignore set or drop a per-file mark that lets accesses to a file through without an
// event: set it once a file is wholly on disk, drop it before data is taken away. Callers
// serialise both with the state of the file (the layer's state lock of the file).
//
// A guardian process holds the group too: if this process dies without Stop, it denies the
// accesses to missing data instead of letting the kernel pass them as zeros.
//
// Stop answers nothing by itself: the owner answers or ends every access first. It stops the
// listener, unmounts the bind mount (lazily, so files still open keep working) and closes the
// group. Needs CAP_SYS_ADMIN and a kernel with pre-content events (Linux 6.14); Start reports
// why when it cannot work.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "x/chanx/chanx.h"
#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"
#include "x/fdx/fdx.h"
#include "x/windowsx/cfapi/layer_linux.h"

namespace cfapi::linux_layer {

// One access by another program, waiting for its answer. Answered once; an access dropped
// without an answer is denied with EIO, never let through to read zeros.
class AccessEvent {
 public:
  AccessEvent(std::shared_ptr<const fdx::Fd> group, fdx::Fd fd, pid_t pid, Range range);
  ~AccessEvent();
  AccessEvent(const AccessEvent&) = delete;
  AccessEvent& operator=(const AccessEvent&) = delete;

  // The accessed file, opened read-write for the layer; writes through it raise no events.
  [[nodiscard]] int Fd() const { return fd_.Get(); }
  [[nodiscard]] pid_t Pid() const { return pid_; }
  // The accessed bytes; for a truncation, the new size with length 0.
  [[nodiscard]] Range Accessed() const { return range_; }
  // Closed once the accessing process has exited (only while the hook watches it).
  [[nodiscard]] const chanx::Chan<chanx::Unit>& Gone() const { return gone_; }

  void Allow();
  void Deny(int err);
  // Called by the hook when the accessing process has exited.
  void MarkGone() { gone_.Close(); }

 private:
  void Answer(std::uint32_t response);

  std::shared_ptr<const fdx::Fd> group_;  // kept open until this access is answered
  fdx::Fd fd_;
  pid_t pid_;
  Range range_;
  std::atomic<bool> answered_{false};
  chanx::Chan<chanx::Unit> gone_ = chanx::Chan<chanx::Unit>::Make(0);
};

struct HookHandlers {
  std::function<void(std::shared_ptr<AccessEvent>)> OnAccess;
  std::function<void(int fd)> OnModify;
};

class OnDemandHook {
 public:
  virtual ~OnDemandHook() = default;

  // The root as it was before the bind mount; the layer opens its files below it.
  [[nodiscard]] virtual int Backing() const = 0;
  // The process that answers accesses once this one is gone without stopping (see
  // guardian_linux.h), or 0 when it could not be started.
  [[nodiscard]] virtual pid_t GuardianPid() const = 0;
  // Closes event->Gone() when the accessing process exits, while the event is alive, and then
  // calls onGone (if set) on the listener thread; it must not block.
  virtual void WatchReader(const std::shared_ptr<AccessEvent>& event,
                           std::function<void()> onGone) = 0;
  virtual void Ignore(int fd) = 0;
  virtual void Unignore(int fd) = 0;
  virtual void Stop() = 0;
};

// Starts fn on a thread of ctx at the priority the process normally runs at. The listener
// runs above that (a reader waits on it at every access), and a thread it starts would inherit
// its priority: a provider's fetch started from an access would then take the processor from
// the very program that waits for its data. Same as contextx::Go on any other thread.
errorx::Error GoAtNormalPriority(const contextx::Sync& ctx, std::function<void()> fn);

// The hook on root, or nothing with *reason saying why on-demand access is unavailable.
std::unique_ptr<OnDemandHook> StartOnDemandHook(const contextx::Sync& ctx, const std::string& root,
                                                HookHandlers handlers, std::string* reason);

}  // namespace cfapi::linux_layer
