// Decoding of directory change records. Kept free of the platform so that every branch, the
// system's overflow and malformed buffers included, can be exercised anywhere.

#include <cstdint>
#include <cstring>
#include <string>

#include "x/utf16x/utf16x.h"
#include "x/windowsx/watcher_internal.h"

namespace windowsx::detail {

namespace {

constexpr std::size_t kRecordHeader = 12;

std::uint32_t ReadU32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The watch bits that an action reports for a directory watched as a whole.
std::uint64_t ActionMask(std::uint32_t action) {
  switch (action) {
    case kActionAdded:
      return kCreated;
    case kActionRemoved:
      return kDeleted;
    case kActionModified:
      return kModified;
    case kActionRenamedOld:
      return kMovedFrom;
    case kActionRenamedNew:
      return kMovedTo;
    default:
      return 0;
  }
}

// True when a record's name, relative to the watched folder, stays strictly below it: not empty,
// and no element steps up with "..". "." elements and repeated separators are harmless.
bool NamesItemBelow(std::string_view name) {
  bool any = false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view element = name.substr(start, end - start);
    if (element == "..") return false;
    if (!element.empty() && element != ".") any = true;
    start = end + 1;
  }
  return any;
}

const char kMalformed[] =
    "Windows system assumed buffer larger than it is, events have likely been missed.";

}  // namespace

std::string Utf16ToUtf8(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t u = bytes[2 * i] | (static_cast<std::uint32_t>(bytes[2 * i + 1]) << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      std::uint32_t low = bytes[2 * i + 2] | (static_cast<std::uint32_t>(bytes[2 * i + 3]) << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        utf16x::AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    utf16x::AppendUtf8(out, u);
  }
  return out;
}

std::string JoinWindows(const std::string& dir, std::string_view name) {
  std::string joined = dir;
  joined += '\\';
  joined.append(name);
  return CleanPath(joined, true);
}

void DecodeRecords(std::span<const unsigned char> buf, std::size_t n, DirWatch& w,
                   RecordSink& sink) {
  if (n == 0) {
    sink.Report(errorx::New("short read in readEvents()"));
    return;
  }
  const std::size_t size = n < buf.size() ? n : buf.size();
  auto entry = [&w](const std::string& key) -> std::uint64_t {
    auto it = w.names.find(key);
    return it == w.names.end() ? 0 : it->second;
  };

  std::size_t offset = 0;
  for (;;) {
    // Every record must lie inside what the system wrote.
    if (offset + kRecordHeader > size) {
      sink.Report(errorx::New(kMalformed));
      return;
    }
    const std::uint32_t next = ReadU32(buf.data() + offset);
    const std::uint32_t action = ReadU32(buf.data() + offset + 4);
    const std::uint32_t nameBytes = ReadU32(buf.data() + offset + 8);
    if (nameBytes > size - offset - kRecordHeader || nameBytes % 2 != 0) {
      sink.Report(errorx::New(kMalformed));
      return;
    }
    const std::string name = Utf16ToUtf8(buf.subspan(offset + kRecordHeader, nameBytes));
    const std::string full = JoinWindows(w.path, name);

    // A record must name an item below the watched folder, and a new name must follow its old
    // one: otherwise the events would land outside the watch or move the watched folder itself.
    // Such a record is passed over and the buffer reported as malformed.
    const bool orphanNewName = action == kActionRenamedNew && !w.renamePending;
    if (!NamesItemBelow(name) || orphanNewName) {
      if (action == kActionRenamedOld || action == kActionRenamedNew) {
        w.rename.clear();
        w.renamePending = false;
      }
      sink.Report(errorx::New(kMalformed));
      if (next == 0) return;
      offset += next;
      if (offset >= size) {
        sink.Report(errorx::New(kMalformed));
        return;
      }
      continue;
    }

    std::uint64_t nameMask = 0;
    switch (action) {
      case kActionRemoved:
        nameMask = kDeleteSelf;
        break;
      case kActionModified:
        nameMask = kModified;
        break;
      case kActionRenamedOld:
        w.rename = name;
        w.renamePending = true;
        break;
      case kActionRenamedNew:
        sink.Renamed(JoinWindows(w.path, w.rename), full);
        if (auto it = w.names.find(w.rename); it != w.names.end()) {
          const std::uint64_t moved = it->second;
          w.names.erase(it);
          w.names[name] |= moved;
          nameMask = kMoveSelf;
        }
        break;
      default:
        break;
    }
    bool open = true;
    if (action != kActionRenamedNew) open = sink.Deliver(full, entry(name) & nameMask);
    if (open && action == kActionRemoved) {
      open = sink.Deliver(full, entry(name) & kIgnored);
      w.names.erase(name);
    }
    if (open) open = sink.Deliver(full, w.mask & ActionMask(action));
    if (open && action == kActionRenamedNew) {
      open = sink.Deliver(JoinWindows(w.path, w.rename), entry(name) & nameMask);
    }
    if (action == kActionRenamedNew) {
      // One old name pairs with one new name.
      w.rename.clear();
      w.renamePending = false;
    }
    if (!open) return;

    if (next == 0) return;
    offset += next;
    if (offset >= size) {
      sink.Report(errorx::New(kMalformed));
      return;
    }
  }
}

}  // namespace windowsx::detail
