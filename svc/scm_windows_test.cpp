// The svc program's commands and service host on the real control manager: a build of the
// program with recording Updates (recording_service_windows.cpp) is installed, started, paused,
// continued, stopped and removed through its own command line, as an administrator would.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "svc/commands.h"
#include "svc/manager.h"
#include "svc/win32.h"
#include "x/utf16x/utf16x.h"

namespace {

namespace fs = std::filesystem;

fs::path OwnFolder() {
  std::wstring exe(MAX_PATH, L'\0');
  DWORD n = 0;
  while ((n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()))) ==
         exe.size()) {
    exe.resize(exe.size() * 2);
  }
  exe.resize(n);
  return fs::path(exe).parent_path();
}

const fs::path& ServiceExe() {
  static const fs::path exe = OwnFolder() / "svc_recording_service.exe";
  return exe;
}

fs::path RecordFile() {
  return OwnFolder() / "recording_service.log";
}

struct Ran {
  DWORD code = 0;
  std::string output;  // standard output and standard error together
};

// Runs the service program with one command and collects what it printed.
Ran RunCommand(const std::string& command) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    ADD_FAILURE() << "CreatePipe: " << svc::win32::LastError().Message();
    return {};
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  std::wstring line = L"\"" + ServiceExe().wstring() + L"\" " + utf16x::Widen(command);
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(ServiceExe().c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &si, &pi);
  CloseHandle(writeEnd);
  Ran ran;
  if (!started) {
    ADD_FAILURE() << "CreateProcess: " << svc::win32::LastError().Message();
    CloseHandle(readEnd);
    return ran;
  }
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0) ran.output.append(buf, got);
  CloseHandle(readEnd);
  WaitForSingleObject(pi.hProcess, INFINITE);
  GetExitCodeProcess(pi.hProcess, &ran.code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  // The console's line ends, as the test compares the texts the program wrote.
  std::string::size_type at;
  while ((at = ran.output.find("\r\n")) != std::string::npos) ran.output.erase(at, 1);
  return ran;
}

std::string ReadRecord() {
  std::ifstream f(RecordFile());
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The service's state as the control manager reports it.
std::optional<svc::State> StateOf(const std::string& name) {
  auto m = svc::ConnectManager();
  if (!m) return std::nullopt;
  auto s = (*m)->Open(name);
  if (!s) return std::nullopt;
  auto st = (*s)->Query();
  if (!st) return std::nullopt;
  return st->state;
}

struct Config {
  DWORD startType = 0;
  std::wstring binaryPath, displayName;
};

// The service's configuration, or nullopt when it cannot be read; why then names the call that
// failed and its error, so that a failure under the emulated control manager can be told apart.
std::optional<Config> ConfigOf(const std::string& name, std::string* why = nullptr) {
  auto fail = [why](const char* call) {
    if (why != nullptr) *why = std::string(call) + ": " + svc::win32::LastError().Message();
  };
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) {
    fail("OpenSCManager");
    return std::nullopt;
  }
  SC_HANDLE s = OpenServiceW(scm, utf16x::Widen(name).c_str(), SERVICE_QUERY_CONFIG);
  std::optional<Config> out;
  if (s == nullptr) {
    fail("OpenService");
  } else {
    DWORD need = 0;
    QueryServiceConfigW(s, nullptr, 0, &need);
    std::vector<std::byte> buf(std::max<std::size_t>(need, sizeof(QUERY_SERVICE_CONFIGW)));
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (QueryServiceConfigW(s, qc, static_cast<DWORD>(buf.size()), &need)) {
      out = Config{qc->dwStartType, qc->lpBinaryPathName, qc->lpDisplayName};
    } else {
      fail("QueryServiceConfig");
    }
    CloseServiceHandle(s);
  }
  CloseServiceHandle(scm);
  return out;
}

// The event source's registry values, or nullopt when the source is not registered.
struct Source {
  DWORD messageFileType = 0;
  std::wstring messageFile;
  DWORD types = 0;
};

std::optional<Source> SourceOf(const std::string& name) {
  const std::wstring key =
      L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + utf16x::Widen(name);
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  Source src;
  wchar_t file[512] = {};
  DWORD size = sizeof file;
  RegQueryValueExW(k, L"EventMessageFile", nullptr, &src.messageFileType,
                   reinterpret_cast<BYTE*>(file), &size);
  src.messageFile = file;
  size = sizeof src.types;
  RegQueryValueExW(k, L"TypesSupported", nullptr, nullptr, reinterpret_cast<BYTE*>(&src.types),
                   &size);
  RegCloseKey(k);
  return src;
}

// The running service's process, opened for waiting on its end; nullptr when it cannot be found.
HANDLE OpenServiceProcess(const std::string& name) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return nullptr;
  SC_HANDLE service = OpenServiceW(scm, utf16x::Widen(name).c_str(), SERVICE_QUERY_STATUS);
  HANDLE process = nullptr;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (service != nullptr &&
      QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                           sizeof status, &needed) &&
      status.dwProcessId != 0) {
    process = OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);
  }
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(scm);
  return process;
}

class ScmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(ServiceExe())) << ServiceExe();
    // What an interrupted earlier run left behind.
    if (StateOf(kName).has_value()) {
      (void)RunCommand("stop");
      (void)RunCommand("remove");
    }
    fs::remove(RecordFile());
  }
  void TearDown() override {
    if (StateOf(kName).has_value()) {
      (void)RunCommand("stop");
      (void)RunCommand("remove");
    }
  }

  const std::string kName{svc::kServiceName};
};

TEST_F(ScmTest, CommandsDriveTheServiceThroughItsStates) {
  Ran ran = RunCommand("remove");
  EXPECT_EQ(ran.code, 1U);
  EXPECT_EQ(ran.output,
            "failed to remove vantoro-updater: service vantoro-updater is not installed\n");

  ran = RunCommand("install");
  ASSERT_EQ(ran.code, 0U) << ran.output;
  std::string why;
  auto config = ConfigOf(kName, &why);
  ASSERT_TRUE(config.has_value()) << why;
  EXPECT_EQ(config->startType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(config->displayName, L"Vantoro Updater Service");
  EXPECT_EQ(config->binaryPath, L"\"" + ServiceExe().wstring() + L"\"");
  auto source = SourceOf(kName);
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->messageFileType, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(source->messageFile, L"%SystemRoot%\\System32\\EventCreate.exe");
  EXPECT_EQ(source->types, 7U);

  ran = RunCommand("INSTALL");
  EXPECT_EQ(ran.code, 1U);
  EXPECT_EQ(ran.output,
            "failed to install vantoro-updater: service vantoro-updater already exists\n");

  ran = RunCommand("start");
  ASSERT_EQ(ran.code, 0U) << ran.output;
  {
    auto m = svc::ConnectManager();
    ASSERT_TRUE(m);
    auto s = (*m)->Open(kName);
    ASSERT_TRUE(s);
    auto err = svc::waitForState(**s, svc::State::kRunning, clockx::Real());
    ASSERT_FALSE(err) << err.Message();
  }
  HANDLE host = OpenServiceProcess(kName);
  ASSERT_NE(host, nullptr) << "the running service has no process: "
                           << svc::win32::LastError().Message();
  for (const auto& [command, want] :
       {std::pair{"pause", svc::State::kPaused}, std::pair{"Continue", svc::State::kRunning},
        std::pair{"STOP", svc::State::kStopped}}) {
    ran = RunCommand(command);
    ASSERT_EQ(ran.code, 0U) << command << ": " << ran.output;
    EXPECT_EQ(StateOf(kName), want) << command;
  }
  // A stopped service's process ends: nothing of it is left running, and the next command starts
  // the same program only after it is gone.
  EXPECT_EQ(WaitForSingleObject(host, 30000), WAIT_OBJECT_0);
  CloseHandle(host);
  // Started with the service, stopped by pause, a new loop on continue, stopped with the service.
  EXPECT_EQ(ReadRecord(), "start\nstop\nstart\nstop\n");

  ran = RunCommand("remove");
  ASSERT_EQ(ran.code, 0U) << ran.output;
  EXPECT_FALSE(ConfigOf(kName).has_value());
  EXPECT_FALSE(SourceOf(kName).has_value());
}

}  // namespace
