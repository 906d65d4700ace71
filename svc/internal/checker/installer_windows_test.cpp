// The downloaded installer on Windows: a private folder, a file that nobody can swap between
// its check and its start, and a start with the given argument.
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "svc/internal/checker/installer.h"

namespace {

namespace fs = std::filesystem;
using checker::installer::File;
using checker::installer::PrivateFolder;

// The probe program is expected next to the test executable.
fs::path OwnFolder() {
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  return fs::path(exe).parent_path();
}

// Reads a whole file as bytes. A file that cannot be opened gives an empty string, which the tests
// check for.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The span only views s, so s must outlive each call it is passed to.
std::span<const std::byte> Bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder named after the process keeps runs apart, and leftovers of an earlier run are
    // removed first.
    base_ = fs::temp_directory_path() / ("installer_test-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path base_;
};

TEST_F(InstallerTest, PrivateFolderIsMadeOnceAndAnOpenOneRefused) {
  auto dir = PrivateFolder(base_);
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_TRUE(fs::is_directory(*dir));
  // Asking again for an existing private folder succeeds and gives the same path.
  auto again = PrivateFolder(base_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *dir);

  // A folder of that name that everyone may write to is not used.
  const fs::path open = base_ / "open";
  // The folder is made with ordinary rights, then its DACL is replaced by the protected one from
  // this descriptor string.
  fs::create_directories(open / "vantoro-updater");
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;OICI;FA;;;WD)(A;OICI;FA;;;OW)", SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  std::wstring openPath = (open / "vantoro-updater").wstring();
  ASSERT_EQ(SetNamedSecurityInfoW(openPath.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(sd);
  // PrivateFolder finds the existing folder and refuses it through CheckPrivate instead of reusing
  // it.
  auto refused = PrivateFolder(open);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("can be written by other accounts"), std::string::npos)
      << refused.error().Message();
}

TEST_F(InstallerTest, SealedFileCannotBeChangedAndRunsWithItsArgument) {
  auto dir = PrivateFolder(base_);
  ASSERT_TRUE(dir) << dir.error().Message();
  const std::string program = ReadFile(OwnFolder() / "installer_probe.exe");
  ASSERT_FALSE(program.empty());
  const fs::path path = *dir / "setup.exe";
  auto file = File::Create(path);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE(file->Write(Bytes(program)));
  // ReadAll refuses until Seal, so only sealed bytes can be verified.
  EXPECT_FALSE(file->ReadAll()) << "read before the file is sealed";
  ASSERT_TRUE(file->Seal());
  auto read = file->ReadAll();
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_TRUE(*read == program);

  // While sealed, nobody can write, replace or remove the bytes that were read.
  HANDLE w = CreateFileW(path.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  // The sealed handle shares only reading, so opening for writing, moving and deleting all fail.
  EXPECT_EQ(w, INVALID_HANDLE_VALUE);
  if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
  EXPECT_FALSE(MoveFileExW(path.c_str(), (*dir / "moved.exe").c_str(), 0));
  EXPECT_FALSE(DeleteFileW(path.c_str()));

  const fs::path out = base_ / "ran.txt";
  // The event name carries the process id so concurrent runs cannot signal each other. The probe
  // learns the event and the output path from environment variables, which the started program
  // inherits.
  const std::wstring event = L"installer-probe-" + std::to_wstring(GetCurrentProcessId());
  HANDLE ran = CreateEventW(nullptr, TRUE, FALSE, event.c_str());
  ASSERT_NE(ran, nullptr);
  SetEnvironmentVariableW(L"INSTALLER_PROBE_OUT", out.c_str());
  SetEnvironmentVariableW(L"INSTALLER_PROBE_EVENT", event.c_str());
  auto started = file->Start("/S");
  ASSERT_TRUE(started) << started.error().Message();
  // Start does not wait, so the test waits up to 30 seconds for the probe to set the event after
  // writing its arguments.
  EXPECT_EQ(WaitForSingleObject(ran, 30000), WAIT_OBJECT_0);
  CloseHandle(ran);
  EXPECT_EQ(ReadFile(out), "/S");
}

TEST_F(InstallerTest, UnsealedFileIsNeverStarted) {
  auto dir = PrivateFolder(base_);
  ASSERT_TRUE(dir) << dir.error().Message();
  auto file = File::Create(*dir / "setup.exe");
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE(file->Write(Bytes(ReadFile(OwnFolder() / "installer_probe.exe"))));
  // Start checks sealing first, so a file that is written but not sealed is not run.
  auto started = file->Start("/S");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "file is not sealed");
}

}  // namespace
