#include "app/internal/log/log.h"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "x/logx/logx.h"

#ifndef _WIN32
#include <unistd.h>
#endif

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

// Creates the file with permissions 0644 if it is missing, so the appending sink finds it.
errorx::Result<void> CreateIfMissing(const std::filesystem::path& file) {
#ifdef _WIN32
  std::FILE* f = _wfopen(file.c_str(), L"ab");
  if (!f) return errorx::Fail(errorx::New("cannot open " + file.string()));
  std::fclose(f);
#else
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return errorx::Fail(errorx::New("open " + file.string() + ": " + std::strerror(errno)));
  }
  ::close(fd);
#endif
  return {};
}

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
    result = CreateIfMissing(*file);
    if (result) {
      try {
        sinks.push_back(
            std::make_shared<spdlog::sinks::basic_file_sink_mt>(file->string(), /*truncate=*/false));
      } catch (const spdlog::spdlog_ex& e) {
        result = errorx::Fail(errorx::New(e.what()));
      }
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
