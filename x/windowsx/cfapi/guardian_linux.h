// The access guardian of the on-demand hook: once the client is killed, other programs reading
// a placeholder's missing data get an error (EIO), never zeros.
//
// The kernel lets every waiting access through when the last holder of an access-event group
// goes, and a killed client cannot answer anything. So when the hook starts, a small process is
// started that holds the same group and the read end of a pipe whose write end only the client
// holds. It is this same program started again (/proc/self/exe) with its task in the
// environment: it takes over before main, holds none of the client's memory, and keeps no
// terminal or output pipe of the client open.
//
// While the client lives the guardian only waits on that pipe. A clean stop writes one byte and
// the guardian ends without touching anything. When the pipe ends without that byte (the client
// died), the guardian takes over the group: it answers with EIO every access the client had
// taken but not answered, then answers each new access itself: allowed for files that are not
// placeholders and for ranges on disk (as the placeholder's record tells), EIO for the rest. It
// ends when the marked mount no longer holds the root (the next connection removes the stale
// mount; an administrator may unmount it).
#pragma once

#include <sys/fanotify.h>
#include <sys/types.h>

#include <string>

#include "x/errorx/errorx.h"
#include "x/fdx/fdx.h"
#include "x/windowsx/cfapi/layer_linux.h"

// Pre-content events arrived in Linux 6.14; older headers lack these values.
#ifndef FAN_PRE_ACCESS
#define FAN_PRE_ACCESS 0x00100000
#endif
#ifndef FAN_EVENT_INFO_TYPE_RANGE
#define FAN_EVENT_INFO_TYPE_RANGE 6
#endif

namespace cfapi::linux_layer {

// The range record that follows the metadata of a pre-content event; the whole file when the
// event has none. Allocates nothing.
Range EventRange(const fanotify_event_metadata* m);

// The answer that denies an access with the error number err.
std::uint32_t DenyWith(int err);

// The mount id of path (not following a final link), or 0.
std::uint64_t MountId(const std::string& path);

class Guardian {
 public:
  Guardian(pid_t pid, fdx::Fd life) : pid_(pid), life_(std::move(life)) {}
  Guardian(Guardian&&) = default;
  Guardian& operator=(Guardian&&) = default;
  ~Guardian() { Release(); }

  [[nodiscard]] pid_t Pid() const { return pid_; }
  // The client stops cleanly: the guardian ends without answering anything, and is reaped.
  void Release();

 private:
  pid_t pid_;
  fdx::Fd life_;
};

// Starts the guardian of group, the access-event group marked on the bind mount of root.
errorx::Result<Guardian> StartGuardian(int group, const std::string& root);

}  // namespace cfapi::linux_layer
