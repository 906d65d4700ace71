/*
 * Implements the registry helpers over the Win32 wide-character registry API, converting strings
 * with utf16x. Each ensure* call goes through ensureText or ensureValue to createPath. createPath
 * opens the chain of keys and keeps every handle in a vector of Key owners until the value is set
 * on the last one. Recursive deletion opens the target and walks it depth-first, removing values,
 * then subkeys, then the key through its parent. Every failing call becomes an error through
 * registryError, which maps ERROR_FILE_NOT_FOUND to one shared sentinel so callers can tell a
 * missing key apart.
 */
#include "x/windowsx/registry_windows.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "x/utf16x/utf16x.h"

namespace windowsx {
namespace {

std::string systemText(LSTATUS code) {
  std::array<char, 512> buf{};
  // FormatMessageA returns the number of characters written, or 0 on failure. The system text ends
  // in a line break, which is trimmed below.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(code), 0, buf.data(),
                                 static_cast<DWORD>(buf.size()), nullptr);
  std::string text(buf.data(), n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  // A code with no system text, or text longer than the buffer, falls back to its number, e.g.
  // "Win32 error 1234".
  if (text.empty()) text = "Win32 error " + std::to_string(static_cast<long>(code));
  return text;
}

const errorx::Error& notFound() {
  // Built once on first use. Every not-found result is this same object, which registryNotFound
  // compares against with errorx::Is.
  static const errorx::Error err = errorx::Sentinel(systemText(ERROR_FILE_NOT_FOUND));
  return err;
}

// Owns an open key; the predefined roots are never closed.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  // Hands the handle slot to an API that opens a key; the Key then owns whatever it receives.
  HKEY* Out() { return &h_; }
  HKEY Get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

using OpenKeys = std::vector<std::unique_ptr<Key>>;

// Creates or opens each key of keys below root; the last one stays at the back of opened.
errorx::Error createPath(HKEY root, std::initializer_list<std::string_view> keys, REGSAM access,
                         OpenKeys& opened) {
  HKEY parent = root;
  std::size_t i = 0;
  for (std::string_view name : keys) {
    // Only the last key gets the caller's access. For {classKey, "Instance", "InitPropertyBag"},
    // the first two are opened with KEY_READ.
    const bool last = ++i == keys.size();
    auto key = std::make_unique<Key>();
    const LSTATUS rc =
        RegCreateKeyExW(parent, utf16x::Widen(name).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        last ? access : KEY_READ, nullptr, key->Out(), nullptr);
    if (rc != ERROR_SUCCESS) return registryError(rc);
    // The next name is created below this handle, so the handle must stay open: it is moved into
    // opened rather than closed at the end of the iteration.
    parent = key->Get();
    opened.push_back(std::move(key));
  }
  // An empty keys list creates nothing and leaves no key to write to.
  if (opened.empty()) return errorx::New("no registry key named");
  return {};
}

errorx::Error ensureValue(HKEY root, std::initializer_list<std::string_view> keys, REGSAM access,
                          std::string_view valueName, DWORD type, const void* data, DWORD size) {
  OpenKeys opened;
  if (auto err = createPath(root, keys, access, opened)) return err;
  const std::wstring name = utf16x::Widen(valueName);
  const LSTATUS rc = RegSetValueExW(opened.back()->Get(), name.empty() ? nullptr : name.c_str(), 0,
                                    type, static_cast<const BYTE*>(data), size);
  // On this and every other return, opened's Key destructors close each handle in the chain.
  if (rc != ERROR_SUCCESS) return registryError(rc);
  return {};
}

errorx::Error ensureText(HKEY root, std::initializer_list<std::string_view> keys, REGSAM access,
                         std::string_view valueName, DWORD type, std::string_view data) {
  const std::wstring w = utf16x::Widen(data);
  // The stored text includes its terminating zero.
  const auto size = static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t));
  return ensureValue(root, keys, access, valueName, type, w.c_str(), size);
}

// Caps the number of values and the number of subkeys visited per key, so the loops end even if a
// key never empties.
constexpr DWORD kMaxEntries = 1000;

// Empties key, which the caller opened with full access and still owns, then removes it by name
// from parent.
errorx::Error deleteRegistryKey(HKEY key, HKEY parent, const std::wstring& name) {
  // Values first. Each deletion shifts the rest down, so index 0 is read every time.
  for (DWORD i = 0; i < kMaxEntries; ++i) {
    std::wstring value(16384, L'\0');  // the longest value name the registry allows
    DWORD len = static_cast<DWORD>(value.size());
    LSTATUS rc = RegEnumValueW(key, 0, value.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return registryError(rc);
    rc = RegDeleteValueW(key, value.data());
    if (rc != ERROR_SUCCESS) return registryError(rc);
  }
  for (DWORD i = 0; i < kMaxEntries; ++i) {
    // 256 units hold the longest key name, 255 characters, plus its terminating zero.
    std::array<wchar_t, 256> sub{};
    DWORD len = static_cast<DWORD>(sub.size());
    LSTATUS rc = RegEnumKeyExW(key, 0, sub.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return registryError(rc);
    Key child;
    // The child is recursed into with key as its parent and closed by its Key destructor at the
    // end of the iteration. Once it is removed, the next subkey is again at index 0.
    rc = RegOpenKeyExW(key, sub.data(), 0, KEY_ALL_ACCESS, child.Out());
    if (rc != ERROR_SUCCESS) return registryError(rc);
    if (auto err = deleteRegistryKey(child.Get(), key, std::wstring(sub.data(), len))) return err;
  }
  const LSTATUS rc = RegDeleteKeyW(parent, name.c_str());
  if (rc != ERROR_SUCCESS) return registryError(rc);
  return {};
}

}  // namespace

errorx::Error registryError(LSTATUS code) {
  // Not-found gets the shared sentinel so registryNotFound can recognise it; every other code gets
  // a new error.
  if (code == ERROR_FILE_NOT_FOUND) return notFound();
  return errorx::New(systemText(code));
}

bool registryNotFound(const errorx::Error& err) {
  return errorx::Is(err, notFound());
}

errorx::Error ensureRegistryString(HKEY root, std::initializer_list<std::string_view> keys,
                                   REGSAM access, std::string_view valueName,
                                   std::string_view data) {
  return ensureText(root, keys, access, valueName, REG_SZ, data);
}

errorx::Error ensureRegistryExpandString(HKEY root, std::initializer_list<std::string_view> keys,
                                         REGSAM access, std::string_view valueName,
                                         std::string_view data) {
  return ensureText(root, keys, access, valueName, REG_EXPAND_SZ, data);
}

errorx::Error ensureRegistryDWord(HKEY root, std::initializer_list<std::string_view> keys,
                                  REGSAM access, std::string_view valueName, std::uint32_t data) {
  // REG_DWORD is four bytes, little-endian, which is the machine's own order on Windows.
  const DWORD value = data;
  return ensureValue(root, keys, access, valueName, REG_DWORD, &value, sizeof value);
}

errorx::Error deleteRegitryKeyRecursively(HKEY root, std::string_view keyPath) {
  const std::wstring path = utf16x::Widen(keyPath);
  Key key;
  // A missing key fails here with the not-found error, before anything is deleted.
  const LSTATUS rc = RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS, key.Out());
  if (rc != ERROR_SUCCESS) return registryError(rc);
  // The key is deleted through its parent, the root, by its full path.
  return deleteRegistryKey(key.Get(), root, path);
}

}  // namespace windowsx
