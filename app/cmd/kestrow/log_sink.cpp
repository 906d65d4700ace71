/*
 * Appends each rendered log line to a file and, under one mutex, keeps two facts drawn from the
 * lines: the summary of the latest Error entry and the latest files-on-demand statement. Split
 * cuts a line into its tab-separated fields, and Summary and noteOnDemandLocked read the message
 * and JSON fields from those parts.
 */
#include "app/cmd/kestrow/log_sink.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "app/cmd/kestrow/system.h"

namespace kestrow {

errorx::Result<std::shared_ptr<FileLogSink>> FileLogSink::Open(const std::string& path) {
  auto f = OpenAppend(path);
  if (!f) {
    return errorx::Fail(
        errorx::New("cannot open the log file " + path + ": " + f.error().Message()));
  }
  // The constructor is private, so the sink is made with new and handed straight to the
  // shared_ptr.
  return std::shared_ptr<FileLogSink>(new FileLogSink(*f));
}

FileLogSink::~FileLogSink() {
  std::fclose(f_);
}

void FileLogSink::Write(logx::Level level, std::string_view line) {
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), f_);
  std::fputc('\n', f_);
  // Flushed after every line so that readers of the file see each entry as soon as it is written.
  std::fflush(f_);
  if (level == logx::Level::kError) lastError_ = Summary(line);
  noteOnDemandLocked(line);
}

bool FileLogSink::OnDemand(std::string* reason) const {
  std::lock_guard lock(mu_);
  if (reason) *reason = onDemandReason_;
  return onDemand_;
}

void FileLogSink::noteOnDemandLocked(std::string_view line) {
  auto parts = Split(line);
  // Fewer than four parts means the line has no message field, so it cannot be a files-on-demand
  // statement.
  if (parts.size() < 4) return;
  // The session's own words, and the placeholder layer's when it connects a root.
  if (parts[3] == "Files on demand" || parts[3] == "On-demand hydration for every program") {
    onDemand_ = true;
    onDemandReason_.clear();
  } else if (parts[3] == "Files on demand not available, keeping every file on this device" ||
             parts[3] ==
                 "On-demand hydration unavailable: files are hydrated when they are created") {
    onDemand_ = false;
    onDemandReason_ = "not available";
    if (parts.size() >= 5) {
      // With exceptions off, text that is not JSON gives a discarded value that fails is_object,
      // and the reason stays "not available".
      auto fields = nlohmann::json::parse(parts[4], nullptr, false);
      if (fields.is_object() && fields.contains("reason") && fields["reason"].is_string()) {
        onDemandReason_ = fields["reason"].get<std::string>();
      }
    }
  }
}

std::string FileLogSink::LastError() const {
  std::lock_guard lock(mu_);
  return lastError_;
}

std::vector<std::string_view> FileLogSink::Split(std::string_view line) {
  // time, level, location, message, fields: separated by tabs.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    auto tab = line.find('\t', start);
    if (tab == std::string_view::npos) break;
    parts.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  // The fifth part takes the rest of the line, tabs included; with fewer tabs there are fewer
  // parts, e.g. "just text" gives one.
  parts.push_back(line.substr(start));
  return parts;
}

std::string FileLogSink::Summary(std::string_view line) {
  auto parts = Split(line);
  if (parts.size() < 4) return std::string(line);
  std::string out(parts[3]);
  if (parts.size() >= 5) {
    auto fields = nlohmann::json::parse(parts[4], nullptr, false);
    if (fields.is_object() && fields.contains("error") && fields["error"].is_string()) {
      out += ": " + fields["error"].get<std::string>();
    }
  }
  return out;
}

}  // namespace kestrow
