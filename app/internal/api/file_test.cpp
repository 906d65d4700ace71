// The local file access of uploads, on both platforms (under Wine for Windows).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/internal/api/api.h"
#include "tools/testkit/testkit.h"

namespace api {
namespace {

namespace fs = std::filesystem;

fs::path FromUtf8(const std::string& s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}

std::string ToUtf8(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

std::string ReadAll(File& f) {
  std::string out;
  std::array<std::byte, 7> buf;  // small, so that several reads are needed
  while (true) {
    auto n = f.Read(buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(File, OpensNonAsciiNamesAndLetsOthersRenameAndWrite) {
  testkit::TempDir tmp("api_file_test");
  const fs::path& dir = tmp.Path();
  const std::string name =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC.txt";
  const fs::path where = dir / FromUtf8(name);
  std::ofstream(where, std::ios::binary) << "first part;";

  auto file = OpenFile(ToUtf8(where));
  ASSERT_TRUE(file) << file.error().Message();
  auto info = (*file)->Stat();
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->name, name);
  EXPECT_EQ(info->size, 11U);
  EXPECT_EQ(info->modifiedAt.seconds,
            std::chrono::floor<std::chrono::seconds>(
                std::chrono::file_clock::to_sys(fs::last_write_time(where))));

  // Other programs keep their usual rights while the upload reads: they may rename the file
  // and write to it.
  const fs::path moved = dir / "moved.txt";
  std::error_code ec;
  fs::rename(where, moved, ec);
  ASSERT_FALSE(ec) << ec.message();
  {
    std::ofstream more(moved, std::ios::binary | std::ios::app);
    ASSERT_TRUE(more);
    more << "second part";
  }
  // Size, name and bytes are those of the file that was opened.
  info = (*file)->Stat();
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->name, name);
  EXPECT_EQ(info->size, 22U);
  EXPECT_EQ(ReadAll(**file), "first part;second part");
  auto pos = (*file)->Seek(0, SEEK_SET);
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, 0);
  EXPECT_EQ(ReadAll(**file), "first part;second part");
  auto end = (*file)->Seek(0, SEEK_END);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 22);
}

// Writes a file of nameUnits units (outside ASCII) in a new folder below dir so that its whole
// path is pathUnits long, opens it for upload and checks its name, size and bytes.
void ExpectLongPathOpens(const fs::path& dir, std::size_t pathUnits, std::size_t nameUnits) {
  auto folder = testkit::MakeFolderOfLength(dir, pathUnits - nameUnits - 1);
  ASSERT_TRUE(folder) << folder.error().Message();
  const std::string name = testkit::LongName(nameUnits, ".txt");
  const std::string path = *folder + static_cast<char>(fs::path::preferred_separator) + name;
  ASSERT_EQ(testkit::WindowsLength(path), pathUnits);
  ASSERT_FALSE(testkit::WriteWholeFile(path, "long way down"));

  auto file = OpenFile(path);
  ASSERT_TRUE(file) << file.error().Message();
  auto info = (*file)->Stat();
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->name, name);
  EXPECT_EQ(info->size, 13U);
  EXPECT_EQ(ReadAll(**file), "long way down");
}

// Windows' plain file calls stop at MAX_PATH (260 units); uploads read files near and past it,
// named outside ASCII. (Linux counts bytes, and far more of them.)
TEST(File, OpensFilesNearAndPastMaxPath) {
  constexpr std::size_t kMaxPath = 260;
  for (const std::size_t units : {kMaxPath - 1, kMaxPath, kMaxPath + 1, std::size_t{400}}) {
    SCOPED_TRACE(units);
    testkit::TempDir tmp("api_file_long");
    ExpectLongPathOpens(tmp.Path(), units, 12);
  }
}

// A name may hold 255 UTF-16 units on Windows.
TEST(File, OpensAFileWithTheLongestName) {
  testkit::TempDir tmp("api_file_long");
  if (const auto reason = testkit::NoLongNamesReason(tmp.Path()); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  ExpectLongPathOpens(tmp.Path(), 400, 255);
}

TEST(File, AMissingFileIsAnError) {
  testkit::TempDir tmp("api_file_test");
  EXPECT_FALSE(OpenFile(ToUtf8(tmp / "absent \xC3\xA9.txt")));
}

}  // namespace
}  // namespace api
