#include "app/internal/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

#ifndef _WIN32
  // Windows has no mode bits; the temporary folder's access rules apply there.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
  const std::string text = ReadAll(file);
  EXPECT_NE(text.find("\tINFO\t"), std::string::npos);
  EXPECT_NE(text.find("\tfirst run\t{\"k\":\"v\"}\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("filtered out"), std::string::npos);
  EXPECT_NE(text.find("\tDEBUG\t"), std::string::npos);
  EXPECT_LT(text.find("first run"), text.find("second run"));
}

TEST_F(LogSetupTest, UnopenableFileIsReportedAndStandardErrorStillWorks) {
  const auto file = dir / "missing-folder" / "oskel-desktop.log";
  // Captured from before the set-up: on Windows the console sink takes the standard error
  // handle when it is made.
  testing::internal::CaptureStderr();
  auto result = SetupWithFile(false, &file);
  logx::Warn("still logging");
  const std::string captured = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Message().find("missing-folder"), std::string::npos);
  EXPECT_NE(captured.find("\tWARN\t"), std::string::npos) << captured;
}

// A folder and file name outside ASCII must reach the file system as they are, not through a
// narrow code page.
TEST_F(LogSetupTest, NonAsciiFileNameIsUsedAsIs) {
  const auto folder = dir / std::filesystem::path(u8"Журнал ✓");
  std::filesystem::create_directory(folder);
  const auto file = folder / std::filesystem::path(u8"grüße-日本.log");
  ASSERT_TRUE(SetupWithFile(false, &file));
  logx::Info("unicode path");
  logx::SetSink(nullptr);

  // Names compared as UTF-8 bytes.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto name = entry.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  const std::u8string expected = u8"grüße-日本.log";
  EXPECT_EQ(names, std::vector<std::string>{std::string(expected.begin(), expected.end())});
  EXPECT_NE(ReadAll(file).find("\tunicode path"), std::string::npos);
}

// The temporary folder may lie deep or be named outside ASCII: the log file opens there near
// Windows' MAX_PATH (260 units) and past it.
TEST_F(LogSetupTest, FileOpensNearAndPastMaxPath) {
  constexpr std::size_t kMaxPath = 260;
  const std::string name = "oskel-desktop.log";
  for (const std::size_t units : {kMaxPath - 1, kMaxPath, std::size_t{400}}) {
    SCOPED_TRACE(units);
    testkit::TempDir deep{"applog-long"};
    auto folder = testkit::MakeFolderOfLength(deep.Path(), units - name.size() - 1);
    ASSERT_TRUE(folder) << folder.error().Message();
    const std::string path =
        *folder + static_cast<char>(std::filesystem::path::preferred_separator) + name;
    ASSERT_EQ(testkit::WindowsLength(path), units);
    const auto file = std::filesystem::path(std::u8string(path.begin(), path.end()));
    auto set = SetupWithFile(false, &file);
    ASSERT_TRUE(set) << set.error().Message();
    logx::Info("deep down", logx::Int("units", static_cast<std::int64_t>(units)));
    logx::SetSink(nullptr);
    auto text = testkit::ReadWholeFile(path);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_NE(text->find("\tdeep down"), std::string::npos) << *text;
  }
}

// Other programs follow and rotate the log while the client writes it: they may read it, and
// rename it away, and the client's later lines follow the renamed file.
TEST_F(LogSetupTest, OthersMayReadAndRenameTheOpenFile) {
  const auto file = dir / "oskel-desktop.log";
  ASSERT_TRUE(SetupWithFile(false, &file));
  logx::Info("before rotation");
  {
    std::ifstream reader(file);
    ASSERT_TRUE(reader.is_open());
    std::string first;
    std::getline(reader, first);
    EXPECT_NE(first.find("before rotation"), std::string::npos);
  }
  const auto rotated = dir / "oskel-desktop.log.1";
  std::error_code ec;
  std::filesystem::rename(file, rotated, ec);
  ASSERT_FALSE(ec) << ec.message();
  logx::Info("after rotation");
  logx::SetSink(nullptr);
  const std::string text = ReadAll(rotated);
  EXPECT_NE(text.find("before rotation"), std::string::npos);
  EXPECT_NE(text.find("after rotation"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(LogFilePathTest, IsTheTemporaryFoldersLogFile) {
  EXPECT_EQ(LogFilePath(), std::filesystem::temp_directory_path() / "oskel-desktop.log");
}

}  // namespace
}  // namespace applog
