/*
 * Implements the Shell service and the encoding of desktop.ini text. New builds a handle that owns
 * a delayed status queue of queueItem reports keyed by full path. Its status methods return
 * success without enqueuing anything, so QueueLen only reads that queue's length. HandleItem
 * passes the user name and share lookup on to handleItem in desktop_ini.cpp. DesktopIniBytes
 * builds the three ini lines as UTF-8 and re-encodes them to UTF-16LE by hand.
 */
#include "app/internal/controller/user/shell/shell.h"

#include <utility>

#include "x/jsonx/jsonx.h"
#include "x/queuex/queuex.h"

namespace shell {
namespace {

// One pending status report; a later report for the same path replaces a waiting one.
struct queueItem {
  bool dir = false;
  std::string fullPath;
  osUIStatus status = StatusNone;
  bool transferCompletedOk = false;
  std::uint64_t transferCompleted = 0;
  bool transferTotalOk = false;
  std::uint64_t transferTotal = 0;
};

// Adapts a queueItem to the queue's item interface: its key is fullPath, which is what lets a
// newer report for the same path replace a waiting one.
class statusItem final : public queuex::QueueItem<std::string, queueItem> {
 public:
  explicit statusItem(queueItem v) : v_(std::move(v)) {}
  const std::string& Key() const override { return v_.fullPath; }
  const queueItem& Value() const override { return v_; }

 private:
  queueItem v_;
};

}  // namespace

// Defined in desktop_ini.cpp.
void handleItem(Shell& sh, const std::string& sub, const ShareNameLookup& shareName,
                const path::RemotePath& p);

namespace {

class handle final : public Shell {
 public:
  handle(const contextx::Sync& ctx, const path::Path& pathx, std::string sub,
         ShareNameLookup shareName)
      : ctx_(ctx),
        q_(queuex::NewQueue<std::string, queueItem>(
            ctx, {.Delay = std::chrono::seconds(5), .KeepPreviousDelay = true})),
        pathx_(pathx),
        sub_(std::move(sub)),
        shareName_(std::move(shareName)) {}

  errorx::Error UpdateOsUiStatus(const path::LocalPath&, osUIStatus, std::optional<std::uint64_t>,
                                 std::optional<std::uint64_t>) override {
    return {};
  }

  errorx::Error UpdateDirStatus(const path::LocalPath&) override { return {}; }

  std::size_t QueueLen() const override { return q_->Len(); }

  // The handle passes itself so handleItem can report folder status back through UpdateOsUiStatus.
  void HandleItem(const path::RemotePath& p) override { handleItem(*this, sub_, shareName_, p); }

 private:
  contextx::Sync ctx_;
  // Nothing feeds it: showing transfer states in Explorer is not part of this client.
  std::shared_ptr<queuex::Queue<std::string, queueItem>> q_;
  const path::Path& pathx_;
  const std::string sub_;
  const ShareNameLookup shareName_;
};

// Emits one UTF-16 code unit, low byte first; callers split values above 0xFFFF into surrogates
// before calling.
void appendUtf16le(std::string& out, std::uint32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>((unit >> 8) & 0xFF));
}

}  // namespace

std::shared_ptr<Shell> New(const contextx::Sync& ctx, const path::Path& pathx, std::string sub,
                           ShareNameLookup shareName) {
  return std::make_shared<handle>(ctx, pathx, std::move(sub), std::move(shareName));
}

// For example, DesktopIniBytes(32, "Trash") yields the lines "[.ShellClassInfo]",
// "IconResource=...SHELL32.dll,32" and "LocalizedResourceName=Trash". Each ASCII byte is followed
// by a zero byte.
std::string DesktopIniBytes(int iconIndex, std::string_view displayName) {
  std::string text = "[.ShellClassInfo]\r\nIconResource=C:\\WINDOWS\\System32\\SHELL32.dll,";
  text.append(std::to_string(iconIndex)).append("\r\nLocalizedResourceName=");
  text.append(displayName).append("\r\n");

  std::string out;
  // UTF-16 output is at most twice the UTF-8 length: one byte becomes two, and four bytes become a
  // surrogate pair of four.
  out.reserve(text.size() * 2);
  for (std::size_t i = 0; i < text.size();) {
    // n is the length (1 to 4) of the UTF-8 sequence starting at i; it selects the decoding below,
    // with 4 handled by the default case.
    const std::size_t n = jsonx::UTF8SequenceLength(text, i);
    if (n == 0) {  // not UTF-8: one replacement character per stray byte
      appendUtf16le(out, 0xFFFD);
      ++i;
      continue;
    }
    const auto b = [&](std::size_t k) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + k]));
    };
    std::uint32_t cp = 0;
    switch (n) {
      case 1:
        cp = b(0);
        break;
      case 2:
        // For example, "é" is C3 A9: (0x03 << 6) | 0x29 = 0xE9.
        cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        break;
      case 3:
        cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        break;
      default:
        cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
    // For example, U+1F600 becomes 0xF600 after the subtraction, giving D83D (0xD800 + 0x3D) and
    // DE00 (0xDC00 + 0x200).
    if (cp >= 0x10000) {
      cp -= 0x10000;
      appendUtf16le(out, 0xD800 + (cp >> 10));
      appendUtf16le(out, 0xDC00 + (cp & 0x3FF));
    } else {
      appendUtf16le(out, cp);
    }
    i += n;
  }
  return out;
}

}  // namespace shell
