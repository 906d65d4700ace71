/*
 * Holds the process-wide logger and two Logger implementations: one forwards to the structured
 * console logger and one keeps records in memory. Slot owns the shared pointer. Set and Get swap
 * and read it atomically, so Info and Error keep their logger alive for the whole call even if Set
 * replaces it meanwhile.
 */
#include "svc/internal/log/log.h"

#include <atomic>

#include "x/logx/logx.h"

namespace svclog {
namespace {

class ConsoleLogger final : public Logger {
 public:
  void Close() override {}
  void Error(std::string_view message, const errorx::Error& err) override {
    logx::Error(message, logx::Err(err));
  }
  void Info(std::string_view message) override { logx::Info(message); }
  void Warn(std::string_view message) override { logx::Warn(message); }
};

std::shared_ptr<Logger>& Slot() {
  // Initialised on first use, thread-safely, so Get works with no prior Set and yields the console
  // logger.
  static std::shared_ptr<Logger> logger = NewConsoleLogger();
  return logger;
}

}  // namespace

std::string ErrorText(std::string_view message, const errorx::Error& err) {
  std::string text(message);
  text += ": ";
  // A null error still gives a readable line, e.g. "update failed: <nil>".
  text += err ? err.Message() : std::string("<nil>");
  return text;
}

std::shared_ptr<Logger> NewConsoleLogger() {
  return std::make_shared<ConsoleLogger>();
}

void MemoryLogger::Error(std::string_view message, const errorx::Error& err) {
  Add(kErrorEvent, ErrorText(message, err));
}
void MemoryLogger::Info(std::string_view message) {
  Add(kInfoEvent, std::string(message));
}
void MemoryLogger::Warn(std::string_view message) {
  Add(kWarnEvent, std::string(message));
}

void MemoryLogger::Add(EventId id, std::string text) {
  {
    std::lock_guard lock(mu_);
    records_.push_back({id, std::move(text)});
  }
  cv_.notify_all();
}

std::vector<MemoryLogger::Record> MemoryLogger::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

// The caller must hold mu_; this is the predicate WaitFor checks under the lock.
std::size_t MemoryLogger::CountLocked(std::string_view prefix) const {
  std::size_t n = 0;
  for (const auto& r : records_) n += r.text.starts_with(prefix) ? 1 : 0;
  return n;
}

std::size_t MemoryLogger::Count(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  return CountLocked(prefix);
}

bool MemoryLogger::WaitFor(std::string_view prefix, std::size_t n,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wakeups and records added before the wait began; at timeout,
  // wait_for returns its last value.
  return cv_.wait_for(lock, timeout, [&] { return CountLocked(prefix) >= n; });
}

void Set(std::shared_ptr<Logger> logger) {
  // A null argument is replaced, so Get never returns null.
  std::atomic_store(&Slot(), logger ? std::move(logger) : NewConsoleLogger());
}

std::shared_ptr<Logger> Get() {
  return std::atomic_load(&Slot());
}

void Info(std::string_view message) {
  Get()->Info(message);
}

void Error(std::string_view message, const errorx::Error& err) {
  Get()->Error(message, err);
}

}  // namespace svclog
