// The token file's privacy on Windows: its access list decides, group by group.
#include <windows.h>
// After windows.h, whose types they use.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <fstream>

#include "app/cmd/kestrow/system.h"
#include "app/cmd/kestrow/token.h"
#include "tools/testkit/testkit.h"
#include "x/utf16x/utf16x.h"

namespace kestrow {
namespace {

// The file's access list as SDDL, for the messages of failed checks.
std::string AccessListOf(const std::string& file) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide = utf16x::Widen(file);
  if (GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return "(unreadable)";
  }
  wchar_t* text = nullptr;
  std::string out = "(not convertible)";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = utf16x::Narrow(text);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

// Where access lists are made of mode bits (Wine), a file the program creates grants Everyone
// read access, and the check shows on it.
TEST(TokenWindowsTest, AFileAsCreatedHereIsRefusedWhereItIsSharedWithEveryone) {
  testkit::TempDir dir("tokenacl");
  const std::string file = Utf8(dir.Path() / "token");
  std::ofstream(FsPath(file), std::ios::binary) << "s3cret\n";
  const std::string list = AccessListOf(file);
  if (list.find(";;;WD)") == std::string::npos) {
    GTEST_SKIP() << "a new file here grants Everyone nothing: " << list;
  }
  auto token = ReadToken(file, nullptr);
  ASSERT_FALSE(token) << list;
  EXPECT_NE(token.error().Message().find("may be read by other users"), std::string::npos)
      << token.error().Message();
}

TEST(TokenWindowsTest, AccessListsThatShareTheTokenAreRefused) {
  if (auto why = testkit::NoPrivateFilesReason(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    const char* sddl;  // "<user>": the current user
    bool refused;
  };
  const Case cases[] = {
      {"OwnerOnly", "D:P(A;;FA;;;<user>)", false},
      {"OwnerAndAdministrators", "D:P(A;;FA;;;<user>)(A;;FA;;;BA)(A;;FA;;;SY)", false},
      {"EveryoneReads", "D:P(A;;FA;;;<user>)(A;;FR;;;WD)", true},
      {"UsersRead", "D:P(A;;FA;;;<user>)(A;;FR;;;BU)", true},
      {"AuthenticatedUsersRead", "D:P(A;;FA;;;<user>)(A;;FR;;;AU)", true},
      {"EveryoneMayOnlyReadItsAttributes", "D:P(A;;FA;;;<user>)(A;;0x80;;;WD)", true},
      {"NoAccessListAtAll", "D:NO_ACCESS_CONTROL", true},
  };
  testkit::TempDir dir("tokenacl");
  for (const Case& c : cases) {
    const std::string file = Utf8(dir.Path() / c.name);
    std::ofstream(FsPath(file), std::ios::binary) << "s3cret\n";
    ASSERT_FALSE(testkit::SetAccessList(file, c.sddl)) << c.name;
    auto token = ReadToken(file, nullptr);
    if (!c.refused) {
      ASSERT_TRUE(token) << c.name << ": " << token.error().Message() << "; access list "
                         << AccessListOf(file);
      EXPECT_EQ(*token, "s3cret") << c.name;
      continue;
    }
    ASSERT_FALSE(token) << c.name << ": access list " << AccessListOf(file);
    EXPECT_NE(token.error().Message().find("may be read by other users"), std::string::npos)
        << c.name << ": " << token.error().Message();
    EXPECT_EQ(token.error().Message().find("s3cret"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace kestrow
