#include "app/internal/log/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/internal/log/logfile.h"
#include "x/logx/logx.h"

namespace applog {

namespace {

// Hands logx's finished lines to spdlog, which serialises writers and fans out to the outputs.
class SpdlogSink final : public logx::Sink {
 public:
  explicit SpdlogSink(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}
  void Write(logx::Level, std::string_view line) override {
    logger_->log(spdlog::level::info, "{}", line);
    logger_->flush();
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

// Appends every line to a file opened once by the platform part, which knows how to name it
// (UTF-16 on Windows) and how to share it with other programs.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendFileSink(std::FILE* file) : file_(file) {}
  ~AppendFileSink() override { std::fclose(file_); }
  AppendFileSink(const AppendFileSink&) = delete;
  AppendFileSink& operator=(const AppendFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), file_);
  }
  void flush_() override { std::fflush(file_); }

 private:
  std::FILE* file_;  // owned
};

}  // namespace

std::filesystem::path LogFilePath() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = ".";
  return dir / "oskel-desktop.log";
}

errorx::Result<void> SetupWithFile(bool debug, const std::filesystem::path* file) {
  logx::SetLevel(debug ? logx::Level::kDebug : logx::Level::kInfo);
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_sink_mt>()};
  errorx::Result<void> result;
  if (file) {
    if (auto opened = OpenAppend(*file)) {
      sinks.push_back(std::make_shared<AppendFileSink>(*opened));
    } else {
      result = errorx::Fail(opened.error());
    }
  }
  auto logger = std::make_shared<spdlog::logger>("oskel", sinks.begin(), sinks.end());
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  logx::SetSink(std::make_shared<SpdlogSink>(std::move(logger)));
  return result;
}

void Setup(bool debug, bool loginfile) {
  const auto file = LogFilePath();
  auto result = SetupWithFile(debug, loginfile ? &file : nullptr);
  if (!result) std::printf("error building the logger: %s\n", result.error().Message().c_str());
}

}  // namespace applog
