// Registry entries of the cloud provider. The sync root's own key lives below HKEY_LOCAL_MACHINE
// and names the user by SID, so that several Windows users may register the same account.
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

#include "x/utf16x/utf16x.h"
#include "x/windowsx/provider.h"
#include "x/windowsx/registry_windows.h"

namespace windowsx {
namespace {

// Parent of the per-user sync-root keys under HKEY_LOCAL_MACHINE.
constexpr std::string_view kSyncRootManager =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager";
constexpr std::string_view kClasses = "Software\\Classes\\CLSID";
constexpr std::string_view kDesktopNamespace =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\Namespace";
constexpr std::string_view kHideDesktopIcons =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel";
// The shell's own folder class that shows a file-system folder as a namespace item.
constexpr std::string_view kShellFolderInstance = "0E5AAE11-A475-4c5b-AB00-C66DE400274E";

// Reads the user SID of the process token as text. Two GetTokenInformation calls are made: the
// first only asks for the size of the buffer.
errorx::Result<std::string> currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return errorx::Fail(errorx::Wrap("error opening process token: %w",
                                     registryError(static_cast<LSTATUS>(GetLastError()))));
  }
  // Closes the token on every return below.
  std::unique_ptr<void, decltype(&CloseHandle)> owned(token, &CloseHandle);
  DWORD size = 0;
  // This sizing call is expected to fail; its result is ignored and only size is used.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // At least one byte, so buf.data() is never null. If size came back zero, the next call fails
  // and reports it.
  std::vector<unsigned char> buf(size == 0 ? 1 : size);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    return errorx::Fail(errorx::Wrap("error reading process user: %w",
                                     registryError(static_cast<LSTATUS>(GetLastError()))));
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text)) {
    return errorx::Fail(errorx::Wrap("error converting user SID: %w",
                                     registryError(static_cast<LSTATUS>(GetLastError()))));
  }
  std::string sid = utf16x::Narrow(text);
  // ConvertSidToStringSidW allocates the text with LocalAlloc, so it is released only after it has
  // been narrowed.
  LocalFree(text);
  return sid;
}

// Starts with MAX_PATH wide characters and doubles the buffer until the whole path fits.
errorx::Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return errorx::Fail(errorx::Wrap("error reading executable path: %w",
                                       registryError(static_cast<LSTATUS>(GetLastError()))));
    }
    // GetModuleFileNameW returns the full buffer size when it truncates, so n below the size means
    // the path is complete.
    if (n < buf.size()) return utf16x::Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

// Joins two registry paths with one backslash, e.g. join(kClasses, "{ID}") gives
// Software\Classes\CLSID\{ID}.
std::string join(std::string_view a, std::string_view b) {
  std::string s(a);
  s += '\\';
  s += b;
  return s;
}

// One entry of the deletion's error list: "HKCU\<key>:<text>".
void report(std::vector<errorx::Error>& errs, std::string_view rootName, std::string_view key,
            const errorx::Error& err) {
  // Success and an already-missing key or value record nothing, so deleting twice, or deleting
  // what was never created, yields an empty list.
  if (!err || registryNotFound(err)) return;
  errs.push_back(
      errorx::New(std::string(rootName) + "\\" + std::string(key) + ":" + err.Message()));
}

}  // namespace

// Validates the id, finds the executable and the SID, and only then writes. The writes run in a
// fixed order and the first failure is returned, leaving the entries already written in place.
errorx::Error CreateUserCloudProvider(std::string_view providerId, std::string_view storageFolder) {
  auto id = ProviderIdFromAuthId(providerId);
  if (!id) return id.error();
  auto exe = executablePath();
  if (!exe) return exe.error();
  auto sid = currentUserSid();
  if (!sid) return sid.error();

  // *id is already upper-cased, so the CLSID is, e.g., {3F2504E0-4F89-11D3-9A0C-0305E82C3301}.
  const std::string clsid = "{" + *id + "}";
  // The sync-root id has the form Vantoro!<SID>!<ID>, and is also the data of the desktop
  // namespace entry.
  const std::string syncRootId = "Vantoro!" + *sid + "!" + *id;
  // The icon resource is the executable's path with icon index 0.
  const std::string icon = *exe + ",0";
  const std::string rootKey = join(kSyncRootManager, syncRootId);
  const std::string classKey = join(kClasses, clsid);
  const std::string instance = "{" + std::string(kShellFolderInstance) + "}";
  // Each final key is opened with full access; the keys on the way are only read.
  constexpr REGSAM all = KEY_ALL_ACCESS;
  const HKEY lm = HKEY_LOCAL_MACHINE;
  const HKEY cu = HKEY_CURRENT_USER;

  // The sync root's display name and icon, and the folder it stands for.
  if (auto e = ensureRegistryString(lm, {rootKey}, all, "DisplayNameResource", "Vantoro Kestrow"))
    return e;
  if (auto e = ensureRegistryDWord(lm, {rootKey}, all, "Flags", 0x22)) return e;
  if (auto e = ensureRegistryString(lm, {rootKey}, all, "IconResource", icon)) return e;
  // Under UserSyncRoots the value name is the SID and the data the storage folder.
  if (auto e = ensureRegistryString(lm, {rootKey, "UserSyncRoots"}, all, *sid, storageFolder))
    return e;
  // The navigation-pane item: a shell folder class that points at the storage folder.
  if (auto e = ensureRegistryString(cu, {classKey}, all, "", "Vantoro")) return e;
  if (auto e = ensureRegistryDWord(cu, {classKey}, all, "SortOrderIndex", 0x42)) return e;
  if (auto e = ensureRegistryDWord(cu, {classKey}, all, "System.IsPinnedToNamespaceTree", 1))
    return e;
  if (auto e = ensureRegistryExpandString(cu, {classKey, "DefaultIcon"}, all, "", icon)) return e;
  // Stored as REG_EXPAND_SZ, so %systemroot% stays unexpanded in the registry.
  if (auto e = ensureRegistryExpandString(cu, {classKey, "InProcServer32"}, all, "",
                                          "%systemroot%\\system32\\shell32.dll"))
    return e;
  if (auto e = ensureRegistryString(cu, {classKey, "Instance"}, all, "CLSID", instance)) return e;
  if (auto e = ensureRegistryDWord(cu, {classKey, "Instance", "InitPropertyBag"}, all, "Attributes",
                                   0x11))
    return e;
  if (auto e = ensureRegistryExpandString(cu, {classKey, "Instance", "InitPropertyBag"}, all,
                                          "TargetFolderPath", storageFolder))
    return e;
  if (auto e = ensureRegistryDWord(cu, {classKey, "ShellFolder"}, all, "Attributes", 0xF080004D))
    return e;
  if (auto e = ensureRegistryDWord(cu, {classKey, "ShellFolder"}, all, "FolderValueFlags", 0x28))
    return e;
  // Shown in the navigation pane, hidden from the desktop.
  if (auto e = ensureRegistryString(cu, {join(kDesktopNamespace, clsid)}, all, "", syncRootId))
    return e;
  // The result of the last write, success or failure, is the function's result.
  return ensureRegistryDWord(cu, {kHideDesktopIcons}, all, clsid, 1);
}

// Unlike creation, deletion does not stop at the first failure: each of the four entries is
// attempted, and every failure other than not-found is collected.
std::vector<errorx::Error> DeleteUserCloudProvider(std::string_view providerId) {
  std::vector<errorx::Error> errs;
  auto id = ProviderIdFromAuthId(providerId);
  if (!id) {
    errs.push_back(id.error());
    return errs;
  }
  const std::string clsid = "{" + *id + "}";

  // Without a SID the HKLM sync-root key cannot be named. Only that failure is recorded, and the
  // HKCU entries are still removed.
  if (auto sid = currentUserSid(); !sid) {
    errs.push_back(sid.error());
  } else {
    const std::string key = join(kSyncRootManager, "Vantoro!" + *sid + "!" + *id);
    report(errs, "HKLM", key, deleteRegitryKeyRecursively(HKEY_LOCAL_MACHINE, key));
  }
  const std::string classKey = join(kClasses, clsid);
  report(errs, "HKCU", classKey, deleteRegitryKeyRecursively(HKEY_CURRENT_USER, classKey));
  const std::string nsKey = join(kDesktopNamespace, clsid);
  report(errs, "HKCU", nsKey, deleteRegitryKeyRecursively(HKEY_CURRENT_USER, nsKey));

  // NewStartPanel holds values of other items too, so only this provider's value is deleted, never
  // the key.
  HKEY hide = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, utf16x::Widen(kHideDesktopIcons).c_str(), 0,
                             KEY_ALL_ACCESS, &hide);
  if (rc == ERROR_SUCCESS) {
    rc = RegDeleteValueW(hide, utf16x::Widen(clsid).c_str());
    RegCloseKey(hide);
  }
  // rc holds the failure of either the open or the value deletion. A missing key or value becomes
  // the not-found error, which report drops.
  if (rc != ERROR_SUCCESS) {
    report(errs, "HKCU", kHideDesktopIcons, registryError(rc));
  }
  return errs;
}

}  // namespace windowsx
