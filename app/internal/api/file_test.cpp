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

TEST(File, AMissingFileIsAnError) {
  testkit::TempDir tmp("api_file_test");
  EXPECT_FALSE(OpenFile(ToUtf8(tmp / "absent \xC3\xA9.txt")));
}

}  // namespace
}  // namespace api
