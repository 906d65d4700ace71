#include "x/logx/logx.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "x/jsonx/jsonx.h"

#ifndef _WIN32
#include <unistd.h>

#include <cerrno>
#endif

namespace logx {

namespace detail {
std::atomic<int> gLevel{static_cast<int>(Level::kInfo)};
}  // namespace detail

namespace {

// Each line with its newline goes out in one write and no lock of ours is held meanwhile:
// the system keeps a single write whole (a pipe up to its atomic size, a file or terminal
// always), and many writers never queue behind one that the scheduler has put aside in the
// middle of its write. Standard error is unbuffered, so nothing is left to flush.
class StderrSink final : public Sink {
 public:
  void Write(Level, std::string_view line) override {
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line);
    out.push_back('\n');
#ifdef _WIN32
    std::fwrite(out.data(), 1, out.size(), stderr);
#else
    std::string_view rest(out);
    while (!rest.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to report a failing standard error
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
#endif
  }
};

std::mutex gSinkMu;
std::shared_ptr<Sink> gSink;  // guarded by gSinkMu; null means standard error

std::shared_ptr<Sink> CurrentSink() {
  static const auto fallback = std::make_shared<StderrSink>();
  std::lock_guard lock(gSinkMu);
  return gSink ? gSink : fallback;
}

// Local time as 2006-01-02T15:04:05.000+07:00.
void AppendTime(std::string& out) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &secs);
#else
  localtime_r(&secs, &local);
#endif
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  n += static_cast<std::size_t>(
      std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms.count())));
#ifdef _WIN32
  // The Windows C runtime prints the zone's name for %z: take the offset from the difference
  // between local and UTC broken-down times (at most one day apart).
  std::tm utc{};
  gmtime_s(&utc, &secs);
  int days = local.tm_yday - utc.tm_yday;
  if (local.tm_year != utc.tm_year) days = local.tm_year > utc.tm_year ? 1 : -1;
  const int offset = days * 1440 + (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
  const int abs_offset = offset < 0 ? -offset : offset;
  n += static_cast<std::size_t>(std::snprintf(buf + n, sizeof buf - n, "%c%02d:%02d",
                                              offset < 0 ? '-' : '+', abs_offset / 60,
                                              abs_offset % 60));
#else
  char zone[8];
  if (std::strftime(zone, sizeof zone, "%z", &local) == 5) {  // +hhmm
    n += static_cast<std::size_t>(
        std::snprintf(buf + n, sizeof buf - n, "%.3s:%.2s", zone, zone + 3));
  }
#endif
  out.append(buf, n);
}

// "dir/file.cpp" of a full source path.
std::string_view ShortFile(std::string_view path) {
  const auto last = path.find_last_of("/\\");
  if (last == std::string_view::npos || last == 0) return path;
  const auto prev = path.find_last_of("/\\", last - 1);
  return prev == std::string_view::npos ? path : path.substr(prev + 1);
}

}  // namespace

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

Field String(std::string_view key, std::string_view value) {
  Field f(key, Field::Kind::kString);
  f.str_ = value;
  return f;
}
Field Int(std::string_view key, std::int64_t value) {
  Field f(key, Field::Kind::kInt);
  f.i_ = value;
  return f;
}
Field Uint(std::string_view key, std::uint64_t value) {
  Field f(key, Field::Kind::kUint);
  f.u_ = value;
  return f;
}
Field Bool(std::string_view key, bool value) {
  Field f(key, Field::Kind::kBool);
  f.b_ = value;
  return f;
}
Field Float(std::string_view key, double value) {
  Field f(key, Field::Kind::kFloat);
  f.f_ = value;
  return f;
}
Field NamedErr(std::string_view key, const errorx::Error& err) {
  Field f(key, Field::Kind::kError);
  f.err_ = &err;
  return f;
}
Field Err(const errorx::Error& err) {
  return NamedErr("error", err);
}
Field RawJSON(std::string_view key, std::string_view json) {
  Field f(key, Field::Kind::kRawJSON);
  f.str_ = json;
  return f;
}

void Field::AppendJSON(std::string& out) const {
  jsonx::AppendQuoted(out, key_);
  out.push_back(':');
  switch (kind_) {
    case Kind::kString:
      jsonx::AppendQuoted(out, str_);
      break;
    case Kind::kInt:
      out += std::to_string(i_);
      break;
    case Kind::kUint:
      out += std::to_string(u_);
      break;
    case Kind::kBool:
      out += b_ ? "true" : "false";
      break;
    case Kind::kFloat: {
      if (!std::isfinite(f_)) {
        jsonx::AppendQuoted(out, std::isnan(f_) ? "NaN" : (f_ > 0 ? "+Inf" : "-Inf"));
        break;
      }
      char buf[32];
      const int n = std::snprintf(buf, sizeof buf, "%.17g", f_);
      out.append(buf, static_cast<std::size_t>(n));
      break;
    }
    case Kind::kError:
      if (err_ && *err_) {
        jsonx::AppendQuoted(out, err_->Message());
      } else {
        out += "null";
      }
      break;
    case Kind::kRawJSON:
      out += str_.empty() ? std::string_view("null") : str_;
      break;
  }
}

void SetLevel(Level level) {
  detail::gLevel.store(static_cast<int>(level));
}
Level GetLevel() {
  return static_cast<Level>(detail::gLevel.load());
}

void SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(gSinkMu);
  gSink = std::move(sink);
}

std::string Render(Level level, const Msg& msg, std::span<const Field> fields) {
  std::string line;
  line.reserve(128 + msg.text.size() + fields.size() * 32);
  AppendTime(line);
  line.push_back('\t');
  line += LevelText(level);
  line.push_back('\t');
  line += ShortFile(msg.loc.file_name());
  line.push_back(':');
  line += std::to_string(msg.loc.line());
  line.push_back('\t');
  line += msg.text;
  if (!fields.empty()) {
    line += "\t{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) line.push_back(',');
      fields[i].AppendJSON(line);
    }
    line.push_back('}');
  }
  return line;
}

void Write(Level level, const Msg& msg, std::span<const Field> fields) {
  CurrentSink()->Write(level, Render(level, msg, fields));
}

}  // namespace logx
