// Package logx: the process-wide structured logger.
//
// Every entry is a fixed English message plus named, typed fields:
//
//   logx::Info("Starting Vantoro Kestrow ", logx::String("version", v));
//   logx::Error("Decision worker crashed! Restarting", logx::Err(err));
//
// An entry below the current level costs one atomic load: fields are only captured (by
// reference to the caller's values) and nothing is formatted. Enabled entries are rendered as
//
//   <local ISO-8601 time with ms and zone offset>\t<LEVEL>\t<dir/file:line>\t<message>\t{fields}
//
// and handed to the sink: standard error by default, the spdlog-backed outputs once the
// application's log setup has run. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "x/errorx/errorx.h"

namespace logx {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelText(Level level);

// One named value. Holds views of the caller's data: build fields inside the logging call.
class Field {
 public:
  enum class Kind { kString, kInt, kUint, kBool, kFloat, kError, kRawJSON };

  Field(std::string_view key, Kind kind) : key_(key), kind_(kind) {}

  std::string_view key() const { return key_; }
  // Appends "key":value to out, JSON-encoded.
  void AppendJSON(std::string& out) const;

 private:
  friend Field String(std::string_view, std::string_view);
  friend Field Int(std::string_view, std::int64_t);
  friend Field Uint(std::string_view, std::uint64_t);
  friend Field Bool(std::string_view, bool);
  friend Field Float(std::string_view, double);
  friend Field NamedErr(std::string_view, const errorx::Error&);
  friend Field RawJSON(std::string_view, std::string_view);

  std::string_view key_;
  Kind kind_;
  std::string_view str_;
  union {
    std::int64_t i_ = 0;
    std::uint64_t u_;
    bool b_;
    double f_;
  };
  const errorx::Error* err_ = nullptr;
};

Field String(std::string_view key, std::string_view value);
Field Int(std::string_view key, std::int64_t value);
Field Uint(std::string_view key, std::uint64_t value);
Field Bool(std::string_view key, bool value);
Field Float(std::string_view key, double value);
// The error's text under "error"; a no-error value renders as null.
Field Err(const errorx::Error& err);
Field NamedErr(std::string_view key, const errorx::Error& err);
// Already-encoded JSON, inserted as it is (empty text renders as null).
Field RawJSON(std::string_view key, std::string_view json);

// A message with the location of the code that logs it.
struct Msg {
  template <class S>
  Msg(const S& message, std::source_location where = std::source_location::current())
      : text(message), loc(where) {}
  std::string_view text;
  std::source_location loc;
};

// Where rendered lines go. Write receives one complete line without the final newline.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(Level level, std::string_view line) = 0;
};

void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level);
// Replaces the sink; null restores standard error.
void SetSink(std::shared_ptr<Sink> sink);

// Renders and writes one entry regardless of the level.
void Write(Level level, const Msg& msg, std::span<const Field> fields);
// Renders an entry into a line, as the sink receives it.
std::string Render(Level level, const Msg& msg, std::span<const Field> fields);

namespace detail {
extern std::atomic<int> gLevel;
}

inline bool Enabled(Level level) {
  return static_cast<int>(level) >= detail::gLevel.load(std::memory_order_relaxed);
}

template <class... F>
void Debug(const Msg& msg, const F&... fields) {
  if (!Enabled(Level::kDebug)) return;
  const Field all[] = {fields..., Field({}, Field::Kind::kRawJSON)};
  Write(Level::kDebug, msg, std::span<const Field>(all, sizeof...(F)));
}
template <class... F>
void Info(const Msg& msg, const F&... fields) {
  if (!Enabled(Level::kInfo)) return;
  const Field all[] = {fields..., Field({}, Field::Kind::kRawJSON)};
  Write(Level::kInfo, msg, std::span<const Field>(all, sizeof...(F)));
}
template <class... F>
void Warn(const Msg& msg, const F&... fields) {
  if (!Enabled(Level::kWarn)) return;
  const Field all[] = {fields..., Field({}, Field::Kind::kRawJSON)};
  Write(Level::kWarn, msg, std::span<const Field>(all, sizeof...(F)));
}
template <class... F>
void Error(const Msg& msg, const F&... fields) {
  if (!Enabled(Level::kError)) return;
  const Field all[] = {fields..., Field({}, Field::Kind::kRawJSON)};
  Write(Level::kError, msg, std::span<const Field>(all, sizeof...(F)));
}

}  // namespace logx
