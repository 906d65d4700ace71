// kestrow.exe itself, run as a user runs it: exit codes and the one-line errors of its commands,
// against a development server running beside the test.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/cmd/kestrow/sync_state.h"
#include "app/cmd/kestrow/system.h"
#include "tools/testkit/remote.h"
#include "tools/testkit/testkit.h"
#include "x/dirx/dirx.h"
#include "x/utf16x/utf16x.h"

namespace kestrow {
namespace {

namespace fs = std::filesystem;

const std::string kUser = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct Outcome {
  DWORD code = 0;
  std::string out;
  std::string err;
};

fs::path ProgramPath() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  return fs::path(self).parent_path() / L"kestrow.exe";
}

std::wstring Quote(const std::wstring& arg) {
  std::wstring out = L"\"";
  for (wchar_t c : arg) {
    if (c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

// Reads a pipe to its end.
std::string Drain(HANDLE pipe) {
  std::string text;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  return text;
}

// Runs kestrow.exe with args, the profile folder profile and KESTROW_TOKEN only when tokenEnv is
// given.
Outcome RunKestrow(const std::vector<std::string>& args, const fs::path& profile,
                   const std::string& tokenEnv = "") {
  std::wstring line = Quote(ProgramPath().wstring());
  for (const auto& a : args) line += L" " + Quote(utf16x::Widen(a));

  std::wstring env;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* v = block; *v != L'\0'; v += wcslen(v) + 1) {
      const std::wstring var(v);
      if (_wcsnicmp(var.c_str(), L"USERPROFILE=", 12) == 0 ||
          _wcsnicmp(var.c_str(), L"KESTROW_TOKEN=", 14) == 0) {
        continue;
      }
      env += var + L'\0';
    }
    FreeEnvironmentStringsW(block);
  }
  env += L"USERPROFILE=" + profile.wstring() + L'\0';
  if (!tokenEnv.empty()) env += L"KESTROW_TOKEN=" + utf16x::Widen(tokenEnv) + L'\0';
  env += L'\0';

  // Pipes, read to their end: they end only once the program and everything it started are
  // gone, so nothing it wrote is missed.
  SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES),
                              .lpSecurityDescriptor = nullptr,
                              .bInheritHandle = TRUE};
  HANDLE outRead = nullptr, out = nullptr, errRead = nullptr, err = nullptr;
  if (!CreatePipe(&outRead, &out, &inherit, 0) || !CreatePipe(&errRead, &err, &inherit, 0)) {
    ADD_FAILURE() << "cannot make pipes: error " << GetLastError();
    return {0xFFFFFFFF, "", ""};
  }
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  Outcome o;
  const BOOL started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env.data(), nullptr, &si, &pi);
  CloseHandle(out);
  CloseHandle(err);
  if (!started) {
    ADD_FAILURE() << "cannot start " << ProgramPath().string() << ": error " << GetLastError();
    CloseHandle(outRead);
    CloseHandle(errRead);
    o.code = 0xFFFFFFFF;
    return o;
  }
  std::thread outReader([&] { o.out = Drain(outRead); });
  o.err = Drain(errRead);
  outReader.join();
  WaitForSingleObject(pi.hProcess, INFINITE);
  GetExitCodeProcess(pi.hProcess, &o.code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(outRead);
  CloseHandle(errRead);
  return o;
}

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    // A profile folder named outside the ANSI code page, as many users' are.
    profile_ = dir_.Path() / FsPath("Jos\xc3\xa9 \xe2\x82\xac");
    fs::create_directories(profile_);
  }

  std::string TokenFile(const std::string& token, testkit::Readers readers) {
    const std::string file = Utf8(profile_ / "token");
    std::ofstream(FsPath(file), std::ios::binary) << token << "\n";
    EXPECT_FALSE(testkit::SetReaders(file, readers));
    return file;
  }

  testkit::TempDir dir_{"kestrowexe"};
  fs::path profile_;
};

TEST_F(ProgramTest, HelpExitsZeroAndUsageErrorsExitTwo) {
  auto help = RunKestrow({"--help"}, profile_);
  EXPECT_EQ(help.code, 0u) << help.err;
  EXPECT_NE(help.out.find("sync"), std::string::npos) << help.out;

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* said;
  };
  const Case cases[] = {
      {"UnknownCommand", {"frobnicate"}, "unknown command 'frobnicate'"},
      {"MissingServer", {"sync", "--user", kUser}, "--server"},
      {"TokenOnTheCommandLine",
       {"sync", "--server", "h", "--user", kUser, "--token", "x"},
       "never given on the command line"},
      {"AccountIdNoUuid", {"sync", "--server", "h", "--user", "alice"}, "UUID"},
  };
  for (const Case& c : cases) {
    auto o = RunKestrow(c.args, profile_);
    EXPECT_EQ(o.code, 2u) << c.name << ": " << o.err;
    EXPECT_NE(o.err.find(c.said), std::string::npos) << c.name << ": " << o.err;
  }
}

TEST_F(ProgramTest, SyncGivesOneClearLineForEachMistake) {
  auto server = testkit::RemoteDevServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  testkit::RemoteDevServer& s = **server;
  const auto sync = [&](const std::string& tokenFile, const std::string& tokenEnv) {
    std::vector<std::string> args = {"sync",     "--server", s.Host(), "--ca-file",
                                     s.CaFile(), "--user",   kUser,    "--once"};
    if (!tokenFile.empty()) args.insert(args.end(), {"--token-file", tokenFile});
    return RunKestrow(args, profile_, tokenEnv);
  };

  struct Case {
    const char* name;
    std::string tokenFile;
    std::string tokenEnv;
    std::string said;
  };
  const Case cases[] = {
      {"TokenFileReadableByEveryone", TokenFile(s.Token(), testkit::Readers::kEveryone), "",
       "may be read by other users"},
      {"WrongToken", "", "not-the-token",
       "the server " + s.Host() + " refused the access token (HTTP 401)"},
      {"NoToken", "", "", "no access token"},
  };
  for (const Case& c : cases) {
    auto o = sync(c.tokenFile, c.tokenEnv);
    EXPECT_EQ(o.code, 1u) << c.name << ": " << o.err;
    EXPECT_TRUE(o.err.starts_with("kestrow: ")) << c.name << ": " << o.err;
    EXPECT_NE(o.err.find(c.said), std::string::npos) << c.name << ": " << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << c.name << ": one line: " << o.err;
  }
}

// Once with the profile of the fixture, once with one nested deeper than MAX_PATH (its data
// folder, log, state file and the synchronised folder all past it, the folder two levels below
// what exists), which only the long form of every path reaches on Windows.
TEST_F(ProgramTest, SyncIntoAFolderWithoutPlaceholdersEndsWithItsReason) {
  if (testkit::NoCloudFilesReason().empty()) {
    GTEST_SKIP() << "this system has the Cloud Files API: the folder can hold placeholders";
  }
  auto server = testkit::RemoteDevServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_FALSE(testkit::CreateFolder(Utf8(dir_.Path() / "deep")));
  auto deepProfile = testkit::MakeFolderOfLength(dir_.Path() / "deep", 300);
  ASSERT_TRUE(deepProfile) << deepProfile.error().Message();
  const struct {
    const char* name;
    fs::path profile;
    fs::path folder;  // below the profile
  } cases[] = {
      {"Profile", profile_, FsPath("Laufwerk \xc3\xbc")},
      {"ProfilePastMaxPath", FsPath(*deepProfile),
       FsPath("Laufwerk \xc3\xbc") / FsPath(testkit::LongName(30, "")) / "Ordner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Utf8(c.profile / c.folder);
    // The token from the environment: a private file cannot be made everywhere (Wine).
    auto o = RunKestrow({"sync", "--server", (*server)->Host(), "--ca-file", (*server)->CaFile(),
                         "--user", kUser, "--folder", folder, "--once"},
                        c.profile, (*server)->Token());
    EXPECT_EQ(o.code, 1u) << o.err;
    EXPECT_EQ(o.err.find("kestrow: the folder " + folder + " cannot hold placeholders: "), 0u)
        << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
    // The folder was made, and nothing is left in it.
    auto made = dirx::Dir::Open(folder);
    ASSERT_TRUE(made) << made.error().Message();
    auto names = made->Names();
    ASSERT_TRUE(names) << names.error().Message();
    EXPECT_TRUE(names->empty()) << (*names)[0];
    // The user's log and state files lie in the profile, and the state says why it stopped.
    const fs::path data = c.profile / "Vantoro-Drive";
    auto log = dirx::Stat(Utf8(data / (kUser + "-kestrow.log")));
    ASSERT_TRUE(log) << log.error().Message();
    EXPECT_FALSE(log->Dir);
    auto state = ReadSyncState(Utf8(data / (kUser + "-state.json")));
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_FALSE(state->running);
    EXPECT_EQ(state->phase, "stopped");
    EXPECT_NE(state->lastError.find("cannot hold placeholders"), std::string::npos)
        << state->lastError;
  }
}

}  // namespace
}  // namespace kestrow
