// Test helper: captures every log entry, at Debug level, while it lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "x/logx/logx.h"

namespace user {

class logCapture final : public logx::Sink {
 public:
  logCapture() = default;
  ~logCapture() override = default;

  std::vector<std::string> containing(std::string_view text) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  void Write(logx::Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Installs a capture for the scope of a test.
class scopedCapture {
 public:
  scopedCapture() : sink_(std::make_shared<logCapture>()) {
    logx::SetLevel(logx::Level::kDebug);
    logx::SetSink(sink_);
  }
  ~scopedCapture() {
    logx::SetSink(nullptr);
    logx::SetLevel(logx::Level::kInfo);
  }
  scopedCapture(const scopedCapture&) = delete;
  scopedCapture& operator=(const scopedCapture&) = delete;
  logCapture& operator*() { return *sink_; }
  logCapture* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<logCapture> sink_;
};

}  // namespace user
