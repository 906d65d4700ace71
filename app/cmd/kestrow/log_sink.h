// Where `kestrow sync` sends the process-wide log: appended to a file beside the user's
// database ("<system data path>-kestrow.log"), so that the terminal shows progress and events
// and the full story stays on disk. The sink also keeps the latest Error entry (its message and
// error field), which the sync state reports as the last error, and what the session said at
// start about files on demand ("Files on demand", or "Files on demand not available, keeping
// every file on this device" with its "reason").
//
// Installed once by the sync command; Write is called by the logger from any thread.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "x/errorx/errorx.h"
#include "x/logx/logx.h"

namespace kestrow {

class FileLogSink final : public logx::Sink {
 public:
  static errorx::Result<std::shared_ptr<FileLogSink>> Open(const std::string& path);
  ~FileLogSink() override;

  void Write(logx::Level level, std::string_view line) override;
  // "message: error" of the latest Error entry, or empty.
  std::string LastError() const;
  // Whether the session said that files on demand are active (it says so once at start), and
  // when not, its reason. False with an empty reason before it said anything.
  bool OnDemand(std::string* reason) const;

  // The message and "error" field of a rendered line, as LastError reports them.
  static std::string Summary(std::string_view line);

 private:
  explicit FileLogSink(std::FILE* f) : f_(f) {}
  static std::vector<std::string_view> Split(std::string_view line);
  void noteOnDemandLocked(std::string_view line);
  std::FILE* f_;
  mutable std::mutex mu_;
  std::string lastError_;       // guarded by mu_
  bool onDemand_ = false;       // guarded by mu_
  std::string onDemandReason_;  // guarded by mu_
};

}  // namespace kestrow
