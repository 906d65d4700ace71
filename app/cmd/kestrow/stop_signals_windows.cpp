#include <windows.h>

#include <csignal>
#include <mutex>

#include "app/cmd/kestrow/stop_signals.h"
#include "app/cmd/kestrow/system.h"

namespace kestrow {

struct StopSignals::Platform {
  // Set once the owner's shutdown is over (in the destructor).
  HANDLE finished = nullptr;
  // The console calls this on a thread of its own for each control event.
  static BOOL WINAPI OnConsoleEvent(DWORD event);
};

namespace {

std::mutex gMu;
StopSignals* gOwner = nullptr;  // guarded by gMu
HANDLE gFinished = nullptr;     // guarded by gMu: the owner's Platform::finished

}  // namespace

errorx::Result<std::unique_ptr<StopSignals>> StopSignals::Install() {
  std::unique_ptr<StopSignals> s(new StopSignals());
  s->platform_->finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (s->platform_->finished == nullptr) {
    return errorx::Fail(errorx::New("error watching Ctrl-C: " + WindowsErrorText(GetLastError())));
  }
  {
    std::lock_guard lock(gMu);
    if (gOwner != nullptr) return errorx::Fail(errorx::New("Ctrl-C is watched already"));
    gOwner = s.get();
    gFinished = s->platform_->finished;
  }
  if (!SetConsoleCtrlHandler(&Platform::OnConsoleEvent, TRUE)) {
    const DWORD code = GetLastError();
    std::lock_guard lock(gMu);
    gOwner = nullptr;
    gFinished = nullptr;
    return errorx::Fail(errorx::New("error watching Ctrl-C: " + WindowsErrorText(code)));
  }
  return s;
}

StopSignals::StopSignals() : platform_(std::make_unique<Platform>()) {}

StopSignals::~StopSignals() {
  if (platform_->finished == nullptr) return;
  SetEvent(platform_->finished);  // a waiting close event lets the system end the process
  bool installed;
  {
    std::lock_guard lock(gMu);
    installed = gOwner == this;
    if (installed) {
      gOwner = nullptr;
      gFinished = nullptr;
    }
  }
  if (installed) SetConsoleCtrlHandler(&Platform::OnConsoleEvent, FALSE);
  CloseHandle(platform_->finished);
}

BOOL WINAPI StopSignals::Platform::OnConsoleEvent(DWORD event) {
  const bool interrupt = event == CTRL_C_EVENT;
  const bool ending =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (!interrupt && !ending && event != CTRL_BREAK_EVENT) return FALSE;
  HANDLE finished = nullptr;
  {
    std::lock_guard lock(gMu);
    if (gOwner == nullptr) return FALSE;  // the default: end the process
    if (ending) {
      // A handle of its own: the owner closes its one when it is gone.
      DuplicateHandle(GetCurrentProcess(), gFinished, GetCurrentProcess(), &finished, SYNCHRONIZE,
                      FALSE, 0);
    }
    gOwner->request(interrupt ? SIGINT : SIGTERM);
  }
  if (finished != nullptr) {
    // The system ends the process when this returns: let the shutdown finish first.
    WaitForSingleObject(finished, INFINITE);
    CloseHandle(finished);
  }
  return TRUE;
}

}  // namespace kestrow
