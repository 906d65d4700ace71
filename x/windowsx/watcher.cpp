/*
 * Holds the platform-independent parts of the directory watcher: change-set names, mapping watch
 * bits to change kinds, path cleaning, and Link. Link is where caller threads and the reader
 * thread meet. Add and Remove send a Request on input_ carrying its own one-slot reply channel,
 * wake the reader, and wait for the reply or for done_ to close. Close sends a reply channel on
 * quit_. The reader notices that close request in Deliver, Report or TakeRequest, whether it is
 * blocked or between requests, and keeps it in quitReply_. Finish then closes the delivery
 * channels, answers leftover requests and closes done_.
 */
#include "x/windowsx/watcher.h"

#include <string>
#include <utility>

#include "x/filepathx/filepathx.h"
#include "x/windowsx/watcher_internal.h"

namespace windowsx {

// kNames fixes the output order whatever the bit values are: Create|Write|Remove (bits 1, 2, 4)
// gives "CREATE|REMOVE|WRITE".
std::string NotifyOp::String() const {
  static constexpr std::pair<NotifyOp, const char*> kNames[] = {
      {Create, "CREATE"}, {Remove, "REMOVE"}, {Write, "WRITE"},
      {Rename, "RENAME"}, {Chmod, "CHMOD"},
  };
  std::string out;
  for (const auto& [op, name] : kNames) {
    if (!Has(op)) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out.empty() ? "[no events]" : out;
}

namespace detail {

const errorx::Error ErrClosed = errorx::Sentinel("watcher already closed");

// Several bits map to one kind, for example moved-in counts as Create; kCreated|kModified (0x102)
// gives Create|Write, and kIgnored alone gives an empty set.
NotifyOp OpOf(std::uint64_t mask) {
  std::uint32_t op = 0;
  if (mask & (kCreated | kMovedTo)) op |= Create.Bits();
  if (mask & (kDeleted | kDeleteSelf)) op |= Remove.Bits();
  if (mask & kModified) op |= Write.Bits();
  if (mask & (kMovedFrom | kMoveSelf)) op |= Rename.Bits();
  if (mask & kAttrib) op |= Chmod.Bits();
  return NotifyOp(op);
}

std::string CleanPath(std::string_view path, bool windows) {
  return filepathx::Clean(windows ? filepathx::Style::kWindows : filepathx::Style::kSlash, path);
}

Link::Link()
    : events(chanx::Chan<FSEvent>::Make(kEventsCapacity)),
      errors(chanx::Chan<errorx::Error>::Make(0)),
      input_(chanx::Chan<Request>::Make(1)),
      quit_(chanx::Chan<chanx::Chan<errorx::Error>>::Make(1)),
      done_(chanx::Chan<chanx::Unit>::Make(0)) {}

errorx::Error Link::Call(RequestOp op, std::string path,
                         const std::function<errorx::Error()>& wake) {
  // Only Add is refused up front once closed; Remove goes on and learns of the close through done_
  // below.
  if (op == RequestOp::kAdd) {
    std::lock_guard lock(mu_);
    if (isClosed_) return ErrClosed;
  }
  Request req{op, std::move(path), static_cast<std::uint32_t>(kAllEvents),
              chanx::Chan<errorx::Error>::Make(1)};
  chanx::Chan<errorx::Error> reply = req.reply;
  // Once the reader has left, done_ is closed and the send can never be taken, so Select picks
  // index 1 and the caller gets ErrClosed instead of blocking.
  if (chanx::Select({chanx::Send(input_, &req), chanx::Recv(done_)}) == 1) return ErrClosed;
  {
    std::lock_guard lock(mu_);
    // Once closed, the reader may have released its wake-up handle; it either serves the
    // request on its way out or leaves, and both show below.
    if (!isClosed_) {
      // Waking under mu_ keeps Close from marking the watcher closed, and the reader from dropping
      // its wake handle, in between.
      if (auto err = wake()) return err;
    }
  }
  errorx::Error result;
  if (chanx::Select({chanx::Recv(reply, &result), chanx::Recv(done_)}) == 1) return ErrClosed;
  return result;
}

errorx::Error Link::Close(const std::function<errorx::Error()>& wake) {
  auto reply = chanx::Chan<errorx::Error>::Make(1);
  {
    std::lock_guard lock(mu_);
    if (isClosed_) return {};
    isClosed_ = true;
    quit_.Send(reply);  // capacity 1 and sent once: never waits
    // On a failed wake the caller gets the error, but isClosed_ stays set, so any later Close
    // returns no error at once.
    if (auto err = wake()) return err;
  }
  errorx::Error result;
  // If done_ wins, the reader left without answering and result stays empty.
  chanx::Select({chanx::Recv(reply, &result), chanx::Recv(done_)});
  return result;
}

bool Link::Deliver(FSEvent ev) {
  // Once a close request is held, no more deliveries are tried.
  if (quitReply_) return false;
  chanx::Chan<errorx::Error> reply;
  // Blocks until a consumer takes ev or a close arrives, so Close is carried out even when nobody
  // reads Events().
  if (chanx::Select({chanx::Send(events, &ev), chanx::Recv(quit_, &reply)}) == 0) return true;
  quitReply_ = std::move(reply);
  return false;
}

bool Link::Report(errorx::Error err) {
  if (quitReply_) return false;
  chanx::Chan<errorx::Error> reply;
  if (chanx::Select({chanx::Send(errors, &err), chanx::Recv(quit_, &reply)}) == 0) return true;
  quitReply_ = std::move(reply);
  return false;
}

std::optional<Request> Link::TakeRequest() {
  if (quitReply_) return std::nullopt;
  // A close request takes precedence over requests still queued; Finish answers those with
  // ErrClosed.
  if (auto reply = quit_.TryRecv()) {
    quitReply_ = std::move(*reply);
    return std::nullopt;
  }
  return input_.TryRecv();
}

void Link::RefuseUntilClose(const errorx::Error& err) {
  while (!quitReply_) {
    chanx::Chan<errorx::Error> reply;
    Request req;
    if (chanx::Select({chanx::Recv(quit_, &reply), chanx::Recv(input_, &req)}) == 0) {
      quitReply_ = std::move(reply);
    } else {
      // Uses TrySend because each reply channel has one slot and nobody else answers it.
      req.reply.TrySend(err);
    }
  }
}

void Link::Finish(errorx::Error result) {
  // The order matters: the delivery channels close first, leftover requests and the closer are
  // answered next, and done_ closes last. A caller waiting on done_ therefore finds the answer
  // already in its reply channel.
  events.Close();
  errors.Close();
  // Requests that reached the input after the close request get the closed error.
  while (auto req = input_.TryRecv()) req->reply.TrySend(ErrClosed);
  if (quitReply_) quitReply_->TrySend(std::move(result));
  done_.Close();
}

}  // namespace detail
const chanx::Chan<FSEvent>& Watcher::Events() const {
  return link().events;
}
const chanx::Chan<errorx::Error>& Watcher::Errors() const {
  return link().errors;
}

errorx::Error Watcher::Add(std::string_view path) {
  // The lambda captures this; Call invokes it only while the watcher is open.
  return link().Call(detail::RequestOp::kAdd, std::string(path), [this] { return WakeReader(); });
}

errorx::Error Watcher::Remove(std::string_view path) {
  return link().Call(detail::RequestOp::kRemove, std::string(path),
                     [this] { return WakeReader(); });
}

errorx::Error Watcher::Close() {
  return link().Close([this] { return WakeReader(); });
}

}  // namespace windowsx
