// Package windowsx, directory watcher: reports changes below watched directories as FSEvent
// values.
//
// NewWatcher starts one reader thread that owns every watch. Add(dir) watches a directory and
// its whole subtree (Add of a file watches that file alone); Remove ends a watch; Close ends the
// reader, every watch and both queues. Add, Remove, Close and WatchList may be called from any
// thread: they hand a request to the reader and wait for its answer.
//
// Changes arrive on Events() (capacity 50) with the item's full path: a new or moved-in item
// gives Create, a deleted one Remove, a modified one Write, the old name of a rename Rename,
// an attribute change Chmod. Problems arrive on Errors(), a hand-over. The reader waits until
// each event and error is taken, so consumers must keep receiving from both until the channels
// close; a Close requested while the reader waits to deliver is still carried out (the pending
// item is dropped). Deleting a watched directory gives Remove for it and ends its watch.
//
// Failing system calls are reported as "<call>: <system text>" (NewSyscallError).
//
// Windows: ReadDirectoryChangesW with overlapped reads on one I/O completion port. A change
// record that names nothing below the watched folder (an empty name, ".." elements) or the new
// name of a rename without its old name is skipped and reported on Errors() as a malformed
// buffer.
// Linux: inotify, with one kernel watch per directory of the subtree, added and dropped as
// directories appear, move and go; a folder moved in has its content reported as created.
// Repeated writes to one file give one Write while the first is not yet taken from Events();
// a write after it was taken gives a Write again. Add returns an error naming how many folders
// of the new tree could not be watched (and the limit to raise when the kernel ran out of
// watches); the rest of the tree stays watched. A kernel queue overflow is reported on
// Errors() and the watch goes on, with folders made while events were lost watched as well. A
// folder whose content changed gets no Write of its own (inotify has no such record); the
// changes of its content are reported.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "x/chanx/chanx.h"
#include "x/errorx/errorx.h"

namespace windowsx {

// A set of change kinds.
class NotifyOp {
 public:
  constexpr NotifyOp() = default;
  constexpr explicit NotifyOp(std::uint32_t bits) : bits_(bits) {}

  // The names of the set kinds in the order CREATE, REMOVE, WRITE, RENAME, CHMOD joined by "|",
  // or "[no events]".
  std::string String() const;
  // True when every kind of op is set here.
  constexpr bool Has(NotifyOp op) const { return (bits_ & op.bits_) == op.bits_; }
  constexpr std::uint32_t Bits() const { return bits_; }

  constexpr NotifyOp operator|(NotifyOp o) const { return NotifyOp(bits_ | o.bits_); }
  friend constexpr bool operator==(NotifyOp a, NotifyOp b) = default;

 private:
  std::uint32_t bits_ = 0;
};

inline constexpr NotifyOp Create{1};
inline constexpr NotifyOp Write{2};
inline constexpr NotifyOp Remove{4};
inline constexpr NotifyOp Rename{8};
inline constexpr NotifyOp Chmod{16};

// One change: the item's full local path and what happened to it.
struct FSEvent {
  std::string Name;
  NotifyOp Op;

  friend bool operator==(const FSEvent&, const FSEvent&) = default;
};

// "<call>: <system text of code>", code being an errno value on Linux and a Win32 error code on
// Windows.
errorx::Error NewSyscallError(std::string_view call, std::uint32_t code);

namespace detail {
class Link;
}

class Watcher {
 public:
  struct Impl;  // the platform's reader state
  explicit Watcher(std::unique_ptr<Impl> impl);
  ~Watcher();  // closes the watcher if Close was not called
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Delivered changes; closed by Close.
  const chanx::Chan<FSEvent>& Events() const;
  // Delivered problems; closed by Close.
  const chanx::Chan<errorx::Error>& Errors() const;

  // Watches path ("watcher already closed" after Close). Adding a directory already watched,
  // under whatever spelling, keeps the one watch.
  [[nodiscard]] errorx::Error Add(std::string_view path);
  // Ends the watch of path; "can't remove non-existent watcher: <path>" when there is none.
  [[nodiscard]] errorx::Error Remove(std::string_view path);
  // Ends the reader and all watches and closes both channels. A second call returns no error.
  errorx::Error Close();
  // The paths of all watches.
  std::vector<std::string> WatchList() const;

 private:
  // The platform's parts that the shared methods reach.
  detail::Link& link() const;
  errorx::Error WakeReader() const;

  std::unique_ptr<Impl> impl_;
};

// Creates a watcher with its reader thread running.
errorx::Result<std::unique_ptr<Watcher>> NewWatcher();

}  // namespace windowsx
