// Package transactionx: a logger for one operation.
//
// Every entry logged through a Transaction carries the string field "uuid" with the operation's
// own random UUID, so the lines of one on-demand download can be picked out of the interleaved
// log. Entries report the location of the code that called the Transaction. Safe from any
// thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "x/logx/logx.h"

namespace transactionx {

class Transaction {
 public:
  virtual ~Transaction() = default;

  template <class... F>
  void Debug(const logx::Msg& msg, const F&... fields) const {
    if (logx::Enabled(logx::Level::kDebug)) Write(logx::Level::kDebug, msg, fields...);
  }
  template <class... F>
  void Info(const logx::Msg& msg, const F&... fields) const {
    if (logx::Enabled(logx::Level::kInfo)) Write(logx::Level::kInfo, msg, fields...);
  }
  template <class... F>
  void Warn(const logx::Msg& msg, const F&... fields) const {
    if (logx::Enabled(logx::Level::kWarn)) Write(logx::Level::kWarn, msg, fields...);
  }
  template <class... F>
  void Error(const logx::Msg& msg, const F&... fields) const {
    if (logx::Enabled(logx::Level::kError)) Write(logx::Level::kError, msg, fields...);
  }

  // Logs Info "Legacy Event" with the string field "event" holding the value as JSON text
  // (empty text when it cannot be encoded). The UUID is not added to this entry.
  void LogJSON(const nlohmann::json& value,
               std::source_location where = std::source_location::current()) const;

  const std::string& UUID() const { return uuid_; }

 protected:
  explicit Transaction(std::string uuid) : uuid_(std::move(uuid)) {}

 private:
  template <class... F>
  void Write(logx::Level level, const logx::Msg& msg, const F&... fields) const {
    const logx::Field all[] = {fields..., logx::String("uuid", uuid_)};
    logx::Write(level, msg, all);
  }

  std::string uuid_;
};

// A new transaction with a fresh UUID. A failing random source is a fatal fault.
std::shared_ptr<Transaction> New();

}  // namespace transactionx
