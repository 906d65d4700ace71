// Change records of the Windows directory watcher, decoded from raw buffers. Whatever the
// buffer, every event names an item strictly below the watched folder, a rename never moves the
// watched folder itself or reaches outside it, and the watch keeps its path. The first byte
// picks what the watch wants (the folder as a whole, or single files in it); the buffer is
// decoded twice in a row, so state carried between reads (a rename's old name) is exercised.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/check.h"
#include "x/windowsx/watcher_internal.h"

namespace {

using windowsx::detail::DirWatch;

const std::string kWatched = "C:\\w";

bool Below(const std::string& path) {
  return path.size() > kWatched.size() + 1 && path.compare(0, kWatched.size(), kWatched) == 0 &&
         path[kWatched.size()] == '\\';
}

class Sink final : public windowsx::detail::RecordSink {
 public:
  bool Deliver(const std::string& name, std::uint64_t mask) override {
    if (mask != 0) fuzz::Check(Below(name), "an event lies below the watch", name);
    return true;
  }
  void Report(errorx::Error) override {}
  void Renamed(const std::string& oldPath, const std::string& newPath) override {
    fuzz::Check(Below(oldPath), "a rename's old path lies below the watch", oldPath);
    fuzz::Check(Below(newPath), "a rename's new path lies below the watch", newPath);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  DirWatch w;
  w.path = kWatched;
  if (data[0] & 1) w.mask = windowsx::detail::kAllEvents;
  if (data[0] & 2) w.names["f.txt"] = windowsx::detail::kAllEvents;
  if (data[0] & 4) w.names["sub"] = windowsx::detail::kAllEvents;
  const std::span<const unsigned char> buf(data + 1, size - 1);
  Sink sink;
  windowsx::detail::DecodeRecords(buf, buf.size(), w, sink);
  windowsx::detail::DecodeRecords(buf, buf.size(), w, sink);
  fuzz::Check(w.path == kWatched, "the watch keeps its path", w.path);
  return 0;
}
