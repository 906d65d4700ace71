// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <atomic>
#include <thread>
#include <vector>

#include "svc/host.h"
#include "svc/win32.h"
#include "x/utf16x/utf16x.h"

namespace svc {
namespace {

// What the control manager's callbacks share with runHandler: they carry no context of their
// own except the handler's, so one run at a time is kept here.
struct Dispatch {
  updaterService* handler = nullptr;
  std::wstring name;
  chanx::Chan<ChangeRequest> requests = chanx::Chan<ChangeRequest>::Make(16);
  chanx::Chan<Status> changes = chanx::Chan<Status>::Make(8);
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  std::atomic<std::uint32_t> state{static_cast<std::uint32_t>(State::kStartPending)};
  std::atomic<std::uint32_t> accepts{0};
  errorx::Error err;
};
Dispatch* gDispatch = nullptr;

Status Current(const Dispatch& d) {
  return {static_cast<State>(d.state.load()), d.accepts.load()};
}

void Report(Dispatch& d, const Status& s, DWORD exitCode = 0, DWORD specific = 0) {
  static DWORD checkPoint = 0;
  d.state.store(static_cast<std::uint32_t>(s.state));
  d.accepts.store(s.accepts);
  if (d.statusHandle == nullptr) return;
  const bool pending = s.state == State::kStartPending || s.state == State::kStopPending ||
                       s.state == State::kPausePending || s.state == State::kContinuePending;
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = static_cast<DWORD>(s.state);
  st.dwControlsAccepted = s.accepts;  // the same bits as SERVICE_ACCEPT_*
  st.dwWin32ExitCode = exitCode;
  st.dwServiceSpecificExitCode = specific;
  st.dwCheckPoint = pending ? ++checkPoint : 0;
  st.dwWaitHint = pending ? 10000 : 0;
  SetServiceStatus(d.statusHandle, &st);
}

// Runs Execute with a task that forwards its status reports; returns its exit code.
ExitCode ExecuteReporting(Dispatch& d, const std::vector<std::string>& args) {
  std::thread reporter([&d] {
    while (auto s = d.changes.Recv()) Report(d, *s);
  });
  ExitCode code = d.handler->Execute(args, d.requests, d.changes);
  d.changes.Close();
  reporter.join();
  return code;
}

DWORD WINAPI HandlerEx(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* d = static_cast<Dispatch*>(context);
  ChangeRequest req{static_cast<Cmd>(control), Current(*d)};
  // Never blocks the control manager's thread; Execute takes requests one at a time.
  d->requests.TrySend(req);
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  Dispatch& d = *gDispatch;
  d.statusHandle = RegisterServiceCtrlHandlerExW(d.name.c_str(), &HandlerEx, &d);
  if (d.statusHandle == nullptr) {
    d.err = win32::LastError();
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(utf16x::Narrow(argv[i]));
  ExitCode code = ExecuteReporting(d, args);
  Report(d, {State::kStopped, 0},
         code.serviceSpecific ? ERROR_SERVICE_SPECIFIC_ERROR : static_cast<DWORD>(code.code),
         code.serviceSpecific ? static_cast<DWORD>(code.code) : 0);
}

BOOL WINAPI ConsoleCtrl(DWORD type) {
  if (gDispatch == nullptr) return FALSE;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      gDispatch->requests.TrySend({Cmd::kStop, Current(*gDispatch)});
      return TRUE;
    default:
      return FALSE;
  }
}

// The image name of this process's parent, lower-cased; empty when it cannot be found.
std::wstring ParentImageName() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return {};
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  std::vector<std::pair<DWORD, std::wstring>> all;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
    all.emplace_back(e.th32ProcessID, e.szExeFile);
  }
  CloseHandle(snap);
  for (auto& [pid, name] : all) {
    if (pid != parent) continue;
    for (auto& c : name) c = static_cast<wchar_t>(towlower(c));
    return name;
  }
  return {};
}

}  // namespace

void prepareSignals() {}

errorx::Result<bool> isService() {
  // The control manager (services.exe) starts every service process itself.
  const std::wstring parent = ParentImageName();
  return parent == L"services.exe";
}

errorx::Error runHandler(const std::string& name, updaterService& handler, bool debug) {
  Dispatch d;
  d.handler = &handler;
  d.name = utf16x::Widen(name);
  gDispatch = &d;
  errorx::Error err;
  if (debug) {
    // The console stands in for the control manager: Ctrl+C or closing the window stops.
    SetConsoleCtrlHandler(&ConsoleCtrl, TRUE);
    ExecuteReporting(d, {name});
    SetConsoleCtrlHandler(&ConsoleCtrl, FALSE);
  } else {
    SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), &ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
      err = win32::LastError();
    } else {
      err = d.err;
    }
  }
  gDispatch = nullptr;
  return err;
}

}  // namespace svc
