/*
 * Windows form of NewEventLogger. Each call registers an event source and wraps its handle in an
 * EventLogger, which widens each text to UTF-16 and reports it as a single insertion string with
 * the event identifier of its kind.
 */
#include <windows.h>

#include <atomic>
#include <string>

#include "svc/internal/log/log.h"
#include "x/utf16x/utf16x.h"

namespace svclog {
namespace {

// Writes to the Application event log through a registered source handle.
class EventLogger final : public Logger {
 public:
  explicit EventLogger(HANDLE source) : source_(source) {}
  ~EventLogger() override { Close(); }
  void Close() override {
    // exchange makes deregistration happen once, whether Close runs explicitly, from the
    // destructor, or both.
    HANDLE h = source_.exchange(nullptr);
    if (h != nullptr) DeregisterEventSource(h);
  }
  void Error(std::string_view message, const errorx::Error& err) override {
    Report(EVENTLOG_ERROR_TYPE, kErrorEvent, ErrorText(message, err));
  }
  void Info(std::string_view message) override {
    Report(EVENTLOG_INFORMATION_TYPE, kInfoEvent, message);
  }
  void Warn(std::string_view message) override {
    Report(EVENTLOG_WARNING_TYPE, kWarnEvent, message);
  }

 private:
  void Report(WORD type, DWORD id, std::string_view text) {
    HANDLE h = source_.load();
    // After Close, records are dropped silently.
    if (h == nullptr) return;
    const std::wstring w = utf16x::Widen(text);
    const wchar_t* strings[] = {w.c_str()};
    ReportEventW(h, type, 0, id, nullptr, 1, 0, strings, nullptr);
  }
  std::atomic<HANDLE> source_;
};

}  // namespace

errorx::Result<std::shared_ptr<Logger>> NewEventLogger(std::string_view source) {
  HANDLE h = RegisterEventSourceW(nullptr, utf16x::Widen(source).c_str());
  if (h == nullptr) {
    // GetLastError is read while building the message, before any further system call can
    // overwrite it.
    return errorx::Fail(
        errorx::New("RegisterEventSource failed: error " + std::to_string(GetLastError())));
  }
  return std::make_shared<EventLogger>(h);
}

}  // namespace svclog
