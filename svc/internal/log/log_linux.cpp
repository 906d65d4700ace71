#include <syslog.h>

#include <mutex>
#include <string>

#include "svc/internal/log/log.h"

namespace svclog {
namespace {

// syslog keeps one identity per process: the first event logger's source wins.
class SyslogLogger final : public Logger {
 public:
  explicit SyslogLogger(std::string source) : source_(std::move(source)) {
    ::openlog(source_.c_str(), LOG_PID, LOG_DAEMON);
  }
  void Close() override {}
  void Error(std::string_view message, const errorx::Error& err) override {
    Write(LOG_ERR, ErrorText(message, err));
  }
  void Info(std::string_view message) override { Write(LOG_INFO, std::string(message)); }
  void Warn(std::string_view message) override { Write(LOG_WARNING, std::string(message)); }

 private:
  static void Write(int priority, const std::string& text) {
    ::syslog(priority, "%s", text.c_str());
  }
  std::string source_;  // must outlive openlog's use of it
};

}  // namespace

errorx::Result<std::shared_ptr<Logger>> NewEventLogger(std::string_view source) {
  static std::mutex mu;
  static std::shared_ptr<Logger> logger;  // guarded by mu
  std::lock_guard lock(mu);
  if (!logger) logger = std::make_shared<SyslogLogger>(std::string(source));
  return logger;
}

}  // namespace svclog
