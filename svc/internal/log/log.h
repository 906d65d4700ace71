// Package log (C++ namespace svclog): the updater service's logger.
//
// Logger is what the service writes through: Info and Error entries (Warn and Close exist for
// completeness). EventLogger writes them to the system's log under the service's name (the
// Application event log on Windows, syslog on Linux, which the journal collects); in debug mode
// the service logs to the console instead, through the process-wide structured logger.
//
// Event records: Info is an information event with identifier 1 and the message as its text;
// Warn a warning with identifier 2; Error an error event with identifier 3 and the text
// "<message>: <error text>".
//
// The process-wide logger is set once before the service starts (Set) and then read from any
// thread; loggers themselves are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "x/errorx/errorx.h"

namespace svclog {

enum EventId : unsigned { kInfoEvent = 1, kWarnEvent = 2, kErrorEvent = 3 };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Close() = 0;
  virtual void Error(std::string_view message, const errorx::Error& err) = 0;
  virtual void Info(std::string_view message) = 0;
  virtual void Warn(std::string_view message) = 0;
};

// The text of an Error record: "<message>: <error text>".
std::string ErrorText(std::string_view message, const errorx::Error& err);

// The system log under the given source name. Fails when the source cannot be opened.
errorx::Result<std::shared_ptr<Logger>> NewEventLogger(std::string_view source);

// The console, through the process-wide structured logger (debug mode).
std::shared_ptr<Logger> NewConsoleLogger();

// Keeps the records in memory, in the form the event log would show them; for tests and
// diagnostics. WaitFor lets a test wait, without sleeping, for a record another task writes.
class MemoryLogger final : public Logger {
 public:
  struct Record {
    EventId id;
    std::string text;
  };
  void Close() override {}
  void Error(std::string_view message, const errorx::Error& err) override;
  void Info(std::string_view message) override;
  void Warn(std::string_view message) override;

  std::vector<Record> Records() const;
  // Number of records whose text starts with prefix.
  std::size_t Count(std::string_view prefix) const;
  // Blocks until at least n records start with prefix, or the timeout passes (on the system
  // clock: a safety net for a broken test, not a delay); returns whether they arrived.
  bool WaitFor(std::string_view prefix, std::size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  void Add(EventId id, std::string text);
  std::size_t CountLocked(std::string_view prefix) const;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Record> records_;  // guarded by mu_
};

// Replaces the process-wide logger; null restores the console.
void Set(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> Get();

// Shorthands for Get()->Info and Get()->Error.
void Info(std::string_view message);
void Error(std::string_view message, const errorx::Error& err);

}  // namespace svclog
