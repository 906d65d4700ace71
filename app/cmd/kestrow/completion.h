// When the synchronisation is complete: the session's work has been idle (initial
// synchronisation done, nothing being checked, nothing waiting in any queue) for a settling
// time without a break. The first time that happens is the first complete synchronisation;
// every later return to that state after some work means that the changes seen so far are all
// carried over ("up to date").
//
// A single idle sample is not enough: a finished upload changes the server, and the remote
// cache notices that at its next refresh (once a second) and queues the folder for another
// check. Asking for idleness over more than two refresh periods lets that echo show up before
// the synchronisation is called complete.
//
// Fed by one thread (the sync command's ticker); not thread-safe.
#pragma once

#include <chrono>
#include <optional>

#include "app/internal/controller/user/user.h"
#include "x/clockx/clockx.h"

namespace kestrow {

class Completion {
 public:
  static constexpr clockx::Duration kSettle = std::chrono::milliseconds(2500);

  enum class Event {
    kNone,
    kFirstComplete,  // the first complete synchronisation
    kUpToDate,       // complete again after later work
  };

  // One sample taken at now.
  Event Observe(clockx::MonoTime now, const user::handle::Activity& activity);
  // Whether the first complete synchronisation has been reached.
  bool Complete() const { return complete_; }

 private:
  std::optional<clockx::MonoTime> idleSince_{};
  bool settled_ = false;
  bool complete_ = false;
};

}  // namespace kestrow
