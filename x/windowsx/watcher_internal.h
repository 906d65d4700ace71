// Shared between the platform readers of the directory watcher: the request and delivery
// channels, the closed flag, and lexical path cleaning. Not part of the package's interface.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "x/chanx/chanx.h"
#include "x/errorx/errorx.h"
#include "x/windowsx/watcher.h"

namespace windowsx::detail {

inline constexpr std::size_t kEventsCapacity = 50;

// Watch mask bits: which changes a watch wants and which change a record reports.
inline constexpr std::uint64_t kModified = 0x2;
inline constexpr std::uint64_t kAttrib = 0x4;
inline constexpr std::uint64_t kMovedFrom = 0x40;
inline constexpr std::uint64_t kMovedTo = 0x80;
inline constexpr std::uint64_t kCreated = 0x100;
inline constexpr std::uint64_t kDeleted = 0x200;
inline constexpr std::uint64_t kDeleteSelf = 0x400;
inline constexpr std::uint64_t kMoveSelf = 0x800;
inline constexpr std::uint64_t kIgnored = 0x8000;
inline constexpr std::uint64_t kAllEvents = 0xfff;
inline constexpr std::uint64_t kProvisional = 0x100000000ULL;

// The change kinds that a mask of watch bits stands for (no kind for an empty mask or one with
// only kIgnored).
NotifyOp OpOf(std::uint64_t mask);

// Lexical cleaning: repeated separators collapse, "." elements go, ".." removes the element
// before it, no trailing separator except for a root. With windows set, both '/' and '\\'
// separate and the result uses '\\'; a drive ("C:") or a "\\\\server\\share" prefix is kept.
std::string CleanPath(std::string_view path, bool windows);

enum class RequestOp { kAdd = 0, kRemove = 1 };

struct Request {
  RequestOp op = RequestOp::kAdd;
  std::string path;
  std::uint32_t flags = 0;
  chanx::Chan<errorx::Error> reply;  // capacity 1: the reader never waits to answer
};

// The meeting point of callers and the reader thread.
class Link {
 public:
  Link();

  // Caller side. wake posts a wake-up to the reader; it is only called while the watcher is open
  // and under mu_, so the reader cannot have released its wake-up handle yet.
  errorx::Error Call(RequestOp op, std::string path, const std::function<errorx::Error()>& wake);
  // Caller side: first call asks the reader to leave and waits for its answer; later calls
  // return no error at once.
  errorx::Error Close(const std::function<errorx::Error()>& wake);

  // Reader side. Hands ev to Events(), or gives up when a close request arrives first (which is
  // kept for the reader loop: Closing() turns true). Returns whether ev was delivered.
  bool Deliver(FSEvent ev);
  // Hands err to Errors() in the same way.
  bool Report(errorx::Error err);
  // Reader side, without waiting: a pending close request moves into Closing(); else a request.
  std::optional<Request> TakeRequest();
  // Reader side, once nothing can be watched any more: answers every request with err until a
  // close request arrives.
  void RefuseUntilClose(const errorx::Error& err);
  bool Closing() const { return quitReply_.has_value(); }
  // Reader side, on leaving: closes both delivery channels, answers the close request with
  // result, and marks the reader gone.
  void Finish(errorx::Error result);

  // Guards the platform's watch table read by WatchList and the closed flag.
  std::mutex& Mu() { return mu_; }

  chanx::Chan<FSEvent> events;
  chanx::Chan<errorx::Error> errors;

 private:
  std::mutex mu_;
  bool isClosed_ = false;  // guarded by mu_
  chanx::Chan<Request> input_;
  chanx::Chan<chanx::Chan<errorx::Error>> quit_;
  chanx::Chan<chanx::Unit> done_;                        // closed once the reader has left
  std::optional<chanx::Chan<errorx::Error>> quitReply_;  // reader only
};

extern const errorx::Error ErrClosed;

// ---- change records of ReadDirectoryChangesW, decoded without the platform ------------------

// What one directory watch wants and the state its records carry from one read to the next.
struct DirWatch {
  std::string path;                            // the directory
  std::uint64_t mask = 0;                      // changes wanted for the directory as a whole
  std::map<std::string, std::uint64_t> names;  // changes wanted for single files in it
  std::string rename;                          // old name of a rename in progress
  bool renamePending = false;                  // rename holds an old name not yet paired
};

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Delivers an event for name with the kinds of mask; nothing for an empty mask. False when a
  // close request cut the delivery short.
  virtual bool Deliver(const std::string& name, std::uint64_t mask) = 0;
  virtual void Report(errorx::Error err) = 0;
  // A directory was renamed: every watch at or below oldPath now lives under newPath.
  virtual void Renamed(const std::string& oldPath, const std::string& newPath) = 0;
};

// Record actions.
inline constexpr std::uint32_t kActionAdded = 1;
inline constexpr std::uint32_t kActionRemoved = 2;
inline constexpr std::uint32_t kActionModified = 3;
inline constexpr std::uint32_t kActionRenamedOld = 4;
inline constexpr std::uint32_t kActionRenamedNew = 5;

inline constexpr std::size_t kChangeBufferSize = 65536;

// Decodes the first n bytes of w's change buffer: records of next-entry offset, action and name
// length (32-bit little-endian each) followed by the UTF-16 name. A count of 0 is the system's
// overflow ("short read in readEvents()"); records that reach past n are a malformed buffer.
// Stops early when a delivery is cut short by a close request.
void DecodeRecords(std::span<const unsigned char> buf, std::size_t n, DirWatch& w,
                   RecordSink& sink);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::span<const unsigned char> littleEndianBytes);

// dir joined with a name and cleaned, Windows style.
std::string JoinWindows(const std::string& dir, std::string_view name);

}  // namespace windowsx::detail
