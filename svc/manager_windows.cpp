/*
 * Implements svc's Manager and Service on the Windows service control manager and the registry.
 * ConnectManager opens the control manager with full access and wraps it in a WinManager. Open and
 * Create each hand back a WinService that holds one service handle, and its Delete, Start, Control
 * and Query each make one service call on it. Each handle lives in a ScHandle, which closes it
 * when its owner is destroyed. Every failed call becomes an errorx failure carrying the system's
 * text for the Win32 or registry error code. The event source methods work on a key under the
 * Application event log and use no service handle.
 */
#include <windows.h>

#include <vector>

#include "svc/manager.h"
#include "svc/win32.h"
#include "x/utf16x/utf16x.h"

namespace svc {
namespace {

// Ends in a backslash so the source name is appended directly: name "foo" gives the key path
// ending in "Application\foo".
constexpr const wchar_t* kEventLogKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// Written as REG_EXPAND_SZ, so %SystemRoot% is expanded by whoever reads the value, not here.
constexpr const wchar_t* kMessageFile = L"%SystemRoot%\\System32\\EventCreate.exe";

// Owns a control-manager handle.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  // Copying is deleted so that exactly one object closes a handle; a copy would close it a second
  // time.
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  // A null handle, from the default constructor or a failed open, is never passed to
  // CloseServiceHandle.
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  SC_HANDLE Get() const { return h_; }

 private:
  SC_HANDLE h_;
};

class WinService final : public Service {
 public:
  explicit WinService(SC_HANDLE h) : h_(h) {}

  errorx::Result<void> Delete() override {
    if (!DeleteService(h_.Get())) return errorx::Fail(win32::LastError());
    return {};
  }

  errorx::Result<void> Start(std::span<const std::string> args) override {
    std::vector<std::wstring> wide;
    // Every argument is widened before any pointer is taken: pushing into wide can reallocate and
    // move the strings, which would leave earlier c_str pointers dangling. The wide strings
    // outlive the StartServiceW call.
    for (const auto& a : args) wide.push_back(utf16x::Widen(a));
    std::vector<const wchar_t*> argv;
    for (const auto& w : wide) argv.push_back(w.c_str());
    if (!StartServiceW(h_.Get(), static_cast<DWORD>(argv.size()), argv.data())) {
      return errorx::Fail(win32::LastError());
    }
    return {};
  }

  errorx::Result<void> Control(Cmd cmd) override {
    SERVICE_STATUS st{};
    // The cast relies on Cmd being numbered as the Windows control codes. The status the call
    // returns in st is discarded.
    if (!ControlService(h_.Get(), static_cast<DWORD>(cmd), &st)) {
      return errorx::Fail(win32::LastError());
    }
    return {};
  }

  errorx::Result<Status> Query() override {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(h_.Get(), &st)) return errorx::Fail(win32::LastError());
    // State is numbered as the control manager numbers its states, so dwCurrentState maps straight
    // onto it.
    return Status{static_cast<State>(st.dwCurrentState), st.dwControlsAccepted};
  }

 private:
  ScHandle h_;
};

class WinManager final : public Manager {
 public:
  explicit WinManager(SC_HANDLE scm) : scm_(scm) {}

  errorx::Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    // The widened temporary lives until the end of the full expression, so its c_str stays valid
    // for the call.
    SC_HANDLE h = OpenServiceW(scm_.Get(), utf16x::Widen(name).c_str(), SERVICE_ALL_ACCESS);
    if (h == nullptr) return errorx::Fail(win32::LastError());
    return std::make_unique<WinService>(h);
  }

  errorx::Result<std::unique_ptr<Service>> Create(const ServiceConfig& config) override {
    // Always quoted, so that a path with blanks cannot be read as a shorter program.
    const std::wstring command = L"\"" + config.executable.wstring() + L"\"";
    // The service runs in its own process, starts automatically and uses normal error control.
    // Null load order group, dependencies, account and password leave these at the control
    // manager's defaults, which for the account is LocalSystem.
    SC_HANDLE h = CreateServiceW(
        scm_.Get(), utf16x::Widen(config.name).c_str(), utf16x::Widen(config.displayName).c_str(),
        SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
        command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (h == nullptr) return errorx::Fail(win32::LastError());
    return std::make_unique<WinService>(h);
  }

  errorx::Result<void> InstallEventSource(const std::string& name) override {
    const std::wstring path = kEventLogKey + utf16x::Widen(name);
    HKEY key = nullptr;
    DWORD disposition = 0;
    // disposition reports whether the key was newly created or already there; the check below
    // depends on it.
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, &key, &disposition);
    if (rc != ERROR_SUCCESS) return errorx::Fail(win32::Error(static_cast<DWORD>(rc)));
    // Closer is declared only after the create succeeded, so a null key is never closed. It closes
    // the key on every later return, including the refusal of an existing key.
    struct Closer {
      HKEY k;
      ~Closer() { RegCloseKey(k); }
    } closer{key};
    // An existing source is refused rather than overwritten. The key is closed and left as it was.
    if (disposition == REG_OPENED_EXISTING_KEY) {
      return errorx::Fail(errorx::New(utf16x::Narrow(path) + " registry key already exists"));
    }
    // With the standard flag values (1, 2 and 4) the mask is 7.
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    const DWORD custom = 1;
    const std::wstring file = kMessageFile;
    // The size is in bytes and includes the terminating null: a 10-character string gives (10 + 1)
    // * 2 = 22 bytes.
    const auto bytes = static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t));
    // The || chain stops at the first failing write, and rc keeps that write's code for the error.
    if ((rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                             reinterpret_cast<const BYTE*>(file.c_str()), bytes)) !=
            ERROR_SUCCESS ||
        (rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&types), sizeof types)) !=
            ERROR_SUCCESS ||
        (rc = RegSetValueExW(key, L"CustomSource", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&custom), sizeof custom)) !=
            ERROR_SUCCESS) {
      // A key with only some values written is deleted, so a retry does not fail as already
      // existing. The result of the delete is ignored; the error reported is the failing write's.
      RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
      return errorx::Fail(win32::Error(static_cast<DWORD>(rc)));
    }
    return {};
  }

  errorx::Result<void> RemoveEventSource(const std::string& name) override {
    const std::wstring path = kEventLogKey + utf16x::Widen(name);
    // A source that is not registered makes RegDeleteKeyW fail, and that registry error is
    // returned.
    LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    if (rc != ERROR_SUCCESS) return errorx::Fail(win32::Error(static_cast<DWORD>(rc)));
    return {};
  }

 private:
  ScHandle scm_;
};

}  // namespace

errorx::Result<std::unique_ptr<Manager>> ConnectManager() {
  // Null machine and database names select the local machine's active database. Full access is
  // also what Create needs.
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) return errorx::Fail(win32::LastError());
  return std::make_unique<WinManager>(scm);
}

}  // namespace svc
