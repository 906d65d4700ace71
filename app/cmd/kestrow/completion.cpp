/*
 * Turns activity samples into events: any busy sample drops the idle start and the settled mark,
 * and an unbroken idle stretch of kSettle yields one event per rest.
 */
#include "app/cmd/kestrow/completion.h"

namespace kestrow {

Completion::Event Completion::Observe(clockx::MonoTime now,
                                      const user::handle::Activity& activity) {
  if (!activity.Idle()) {
    idleSince_.reset();
    settled_ = false;
    return Event::kNone;
  }
  if (!idleSince_) idleSince_ = now;
  if (settled_ || now - *idleSince_ < kSettle) return Event::kNone;
  settled_ = true;
  if (!complete_) {
    complete_ = true;
    return Event::kFirstComplete;
  }
  return Event::kUpToDate;
}

}  // namespace kestrow
