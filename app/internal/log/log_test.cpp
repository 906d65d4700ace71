#include "app/internal/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tools/testkit/testkit.h"
#include "x/logx/logx.h"

namespace applog {
namespace {

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogSetupTest : public ::testing::Test {
 protected:
  void TearDown() override {
    logx::SetSink(nullptr);
    logx::SetLevel(logx::Level::kInfo);
  }
  testkit::TempDir tmp{"applog-test"};
  const std::filesystem::path dir = tmp.Path();
};

TEST_F(LogSetupTest, FileIsCreated0644AndAppendedAcrossSetups) {
  const auto file = dir / "oskel-desktop.log";
  ASSERT_TRUE(SetupWithFile(false, &file));
  logx::Info("first run", logx::String("k", "v"));
  logx::Debug("filtered out");
  ASSERT_TRUE(SetupWithFile(true, &file));
  logx::Debug("second run");

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string text = ReadAll(file);
  EXPECT_NE(text.find("\tINFO\t"), std::string::npos);
  EXPECT_NE(text.find("\tfirst run\t{\"k\":\"v\"}\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("filtered out"), std::string::npos);
  EXPECT_NE(text.find("\tDEBUG\t"), std::string::npos);
  EXPECT_LT(text.find("first run"), text.find("second run"));
}

TEST_F(LogSetupTest, UnopenableFileIsReportedAndStandardErrorStillWorks) {
  const auto file = dir / "missing-folder" / "oskel-desktop.log";
  auto result = SetupWithFile(false, &file);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Message().find("missing-folder"), std::string::npos);
  testing::internal::CaptureStderr();
  logx::Warn("still logging");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("\tWARN\t"), std::string::npos);
}

TEST(LogFilePathTest, IsTheTemporaryFoldersLogFile) {
  EXPECT_EQ(LogFilePath(), std::filesystem::temp_directory_path() / "oskel-desktop.log");
}

}  // namespace
}  // namespace applog
