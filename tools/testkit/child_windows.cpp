/*
 * Windows form of the child test: it creates an anonymous pipe, makes only its write end
 * inheritable, and starts the test program again with one case selected. The write handle's
 * numeric value is passed in an environment variable; Report parses it back and writes to it. Kill
 * ends the child with a fixed exit code, and Wait tells a killed child from one that ended by
 * itself by that code. Kill is skipped after Wait, and the destructor kills and waits for any
 * child not yet waited for. Handles close when their OwnedHandle goes away.
 */
#include <windows.h>

#include <cstdlib>

#include "tools/testkit/child.h"
#include "x/utf16x/utf16x.h"

namespace testkit {

namespace {
constexpr const wchar_t* kPipeEnv = L"TESTKIT_CHILD_REPORT_HANDLE";
// The exit code Kill() gives the child; no test program ends with it by itself.
constexpr UINT kKilledCode = 0x4B1D;

errorx::Error winError(const std::string& what) {
  return errorx::New(what + ": Windows error " + std::to_string(GetLastError()));
}

// Both null and INVALID_HANDLE_VALUE mean no handle, so neither is closed.
struct OwnedHandle {
  HANDLE h = nullptr;
  ~OwnedHandle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
}  // namespace

struct ChildTest::Impl {
  OwnedHandle process;
  OwnedHandle read;
  bool waited = false;
  Exit exit{};
};

ChildTest::ChildTest(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

errorx::Result<std::unique_ptr<ChildTest>> ChildTest::Start(const std::string& testName,
                                                            const Env& env) {
  auto impl = std::make_unique<Impl>();
  OwnedHandle write;
  // Both pipe ends are created inheritable; the next call removes the flag from the read end.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&impl->read.h, &write.h, &inherit, 0)) return errorx::Fail(winError("pipe"));
  // Only the writing end goes to the child.
  SetHandleInformation(impl->read.h, HANDLE_FLAG_INHERIT, 0);

  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    // When the buffer is too small, the returned length equals the buffer size, so the size
    // doubles (260, 520, …) until the path fits.
    const DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return errorx::Fail(winError("finding the test program"));
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    exe.resize(exe.size() * 2);
  }

  // The parent's environment, then the added variables, each ending in a NUL, and a final NUL.
  std::wstring block;
  // The block holds NUL-terminated strings and ends with an empty one, so the loop stops at the
  // first empty string.
  if (wchar_t* current = GetEnvironmentStringsW()) {
    for (const wchar_t* p = current; *p != L'\0'; p += wcslen(p) + 1) {
      block.append(p);
      block.push_back(L'\0');
    }
    FreeEnvironmentStringsW(current);
  }
  for (const auto& [name, value] : env) {
    block += utf16x::Widen(name) + L"=" + utf16x::Widen(value);
    block.push_back(L'\0');
  }
  block +=
      std::wstring(kPipeEnv) + L"=" + std::to_wstring(reinterpret_cast<std::uintptr_t>(write.h));
  block.push_back(L'\0');
  block.push_back(L'\0');

  // The path is quoted so that spaces in it do not split the command line.
  std::wstring cmd = L"\"" + exe + L"\" --gtest_filter=" + utf16x::Widen(testName);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // TRUE passes the inheritable write end to the child; CREATE_UNICODE_ENVIRONMENT is required
  // because the block is wide.
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                      block.data(), nullptr, &si, &pi)) {
    return errorx::Fail(winError("starting " + testName));
  }
  CloseHandle(pi.hThread);
  impl->process.h = pi.hProcess;
  // When Start returns, write's destructor closes the parent's copy, so ReadFile fails with
  // ERROR_BROKEN_PIPE once the child's copy closes.
  return std::unique_ptr<ChildTest>(new ChildTest(std::move(impl)));
}

ChildTest::~ChildTest() {
  if (!impl_->waited) {
    Kill();
    Wait();
  }
}

errorx::Result<std::size_t> ChildTest::Read(std::span<char> out) {
  DWORD n = 0;
  if (!ReadFile(impl_->read.h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr)) {
    // A broken pipe means the child closed its end; it is reported as end of data, 0.
    if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return errorx::Fail(winError("reading the child's reports"));
  }
  return static_cast<std::size_t>(n);
}

void ChildTest::Kill() {
  if (!impl_->waited) TerminateProcess(impl_->process.h, kKilledCode);
}

ChildTest::Exit ChildTest::Wait() {
  if (impl_->waited) return impl_->exit;
  WaitForSingleObject(impl_->process.h, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(impl_->process.h, &code);
  impl_->waited = true;
  // Only the exit code marks a kill, so a child that exits with kKilledCode by itself also counts
  // as killed.
  impl_->exit.killed = code == kKilledCode;
  impl_->exit.code = static_cast<int>(code);
  return impl_->exit;
}

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring wide = utf16x::Widen(name);
  // The first call returns the size needed including the NUL; the second returns the length
  // without it.
  const DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD len = GetEnvironmentVariableW(wide.c_str(), value.data(), n);
  // A length not below n means the value grew between the two calls.
  if (len >= n) return std::nullopt;
  value.resize(len);
  return utf16x::Narrow(value);
}

bool IsChildTest() {
  return GetEnvironmentVariableW(kPipeEnv, nullptr, 0) > 0;
}

errorx::Error Report(std::string_view bytes) {
  wchar_t text[32];
  const DWORD len = GetEnvironmentVariableW(kPipeEnv, text, 32);
  // Zero means the variable is unset; a length of 32 or more does not fit the buffer.
  if (len == 0 || len >= 32) return errorx::New("not a child test");
  HANDLE h =
      reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(text, nullptr, 10)));
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) {
      return winError("reporting to the parent");
    }
    // WriteFile may accept fewer bytes than asked; the loop writes the rest.
    bytes.remove_prefix(n);
  }
  return {};
}

}  // namespace testkit
