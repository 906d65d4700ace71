/*
 * Checks the config paths against a home variable that the test sets itself. The fixture saves
 * that variable in SetUp and restores or removes it in TearDown, so later tests see the
 * environment unchanged. Expected paths use the platform separator.
 */
#include "app/internal/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace config {
namespace {

#ifdef _WIN32
constexpr const char* kHomeVar = "USERPROFILE";
constexpr const char* kHome = "C:\\Users\\u";
constexpr const char* kSep = "\\";
#else
constexpr const char* kHomeVar = "HOME";
constexpr const char* kHome = "/home/u";
constexpr const char* kSep = "/";
#endif

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv(kHomeVar);
    hadHome_ = old != nullptr;
    if (hadHome_) saved_ = old;
  }
  void TearDown() override { setHome(hadHome_ ? saved_.c_str() : nullptr); }
  static void setHome(const char* value) {
#ifdef _WIN32
    // With _putenv_s an empty value removes the variable, which is how "unset" is expressed on
    // Windows.
    _putenv_s(kHomeVar, value != nullptr ? value : "");
#else
    if (value != nullptr) {
      setenv(kHomeVar, value, 1);
    } else {
      unsetenv(kHomeVar);
    }
#endif
  }
  bool hadHome_ = false;
  std::string saved_;
};

TEST_F(ConfigTest, PathsLieBelowTheProfileFolder) {
  setHome(kHome);
  const std::string root = std::string(kHome) + kSep + "Vantoro-Drive";
  EXPECT_EQ(GetStoragePathRoot().value(), root);
  EXPECT_EQ(GetStoragePathUser("A").value(), root + kSep + "A");
  // The data path is a base name, so adding ".db" gives the database file next to the user folder.
  EXPECT_EQ(GetUserSystemDataPath("A").value() + ".db", root + kSep + "A.db");
}

TEST_F(ConfigTest, MissingProfileFolderIsTheOnlyError) {
  setHome(nullptr);
  EXPECT_FALSE(GetStoragePathRoot().has_value());
  EXPECT_FALSE(GetStoragePathUser("A").has_value());
  auto data = GetUserSystemDataPath("A");
  ASSERT_FALSE(data.has_value());
  // All three functions fail with the root's own error.
  EXPECT_EQ(data.error().Message(), GetStoragePathRoot().error().Message());
}

}  // namespace
}  // namespace config
