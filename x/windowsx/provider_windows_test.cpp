/*
 * Exercises the provider's registry entries and the registry helpers against the real registry.
 * Each RegistryTest gets a fresh random id from CoCreateGuid, and its TearDown deletes that
 * provider again and expects no errors. The main test creates the provider and reads back every
 * value with readValue, checking type and data against a table. The sync-root key is located by
 * enumeration, because its name contains the process's SID. The test then creates the provider
 * again and deletes it, checking that every key and value is gone. Further tests drive ensure* and
 * deleteRegitryKeyRecursively directly under Software\OskelTest.
 */
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "x/utf16x/utf16x.h"
#include "x/windowsx/provider.h"
#include "x/windowsx/registry_windows.h"

namespace windowsx {
namespace {

// A provider id of its own per run, so that runs never see each other's keys.
std::string freshId() {
  GUID g{};
  EXPECT_EQ(CoCreateGuid(&g), S_OK);
  char buf[40];
  // Formats the GUID as lower-case 8-4-4-4-12 hex, a form ProviderIdFromAuthId accepts and
  // upper-cases.
  std::snprintf(buf, sizeof buf, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// Gives the upper-case id that the provider code uses in key names.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool keyExists(HKEY root, const std::string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, utf16x::Widen(path).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
    return false;
  RegCloseKey(k);
  return true;
}

struct Value {
  DWORD type = REG_NONE;
  std::wstring text;
  DWORD dword = 0;
  bool found = false;
};

// Reads one value into a 4096-byte buffer; on any failure found stays false. RRF_NOEXPAND returns
// REG_EXPAND_SZ text as stored.
Value readValue(HKEY root, const std::string& key, const std::string& name) {
  Value v;
  BYTE buf[4096]{};
  DWORD size = sizeof buf;
  const std::wstring wname = utf16x::Widen(name);
  // An empty name reads the key's default value, matching how the ensure* routines write it.
  if (RegGetValueW(root, utf16x::Widen(key).c_str(), name.empty() ? nullptr : wname.c_str(),
                   RRF_RT_ANY | RRF_NOEXPAND, &v.type, buf, &size) != ERROR_SUCCESS) {
    return v;
  }
  v.found = true;
  if (v.type == REG_DWORD) {
    std::memcpy(&v.dword, buf, sizeof v.dword);
  } else {
    // size is in bytes. The stored terminating zeros are trimmed so the text compares equal to the
    // string that was written.
    v.text.assign(reinterpret_cast<const wchar_t*>(buf), size / sizeof(wchar_t));
    while (!v.text.empty() && v.text.back() == L'\0') v.text.pop_back();
  }
  return v;
}

class RegistryTest : public testing::Test {
 protected:
  // A CoInitializeEx result other than S_OK, including S_FALSE when the thread is already
  // initialised, stops the test.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override {
    // TearDown always deletes. After a test that already deleted, this also checks that a second
    // deletion reports nothing.
    EXPECT_TRUE(DeleteUserCloudProvider(id_).empty());
    CoUninitialize();
  }
  // Set at construction, before SetUp, so the test body and TearDown use the same id.
  std::string id_ = freshId();
};

const char* const kSyncRoots =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager";

// The sync-root key of this provider, found by its name's end (the SID in between is the
// process's own).
std::string findSyncRootKey(const std::string& id) {
  // Returns an empty string when SyncRootManager cannot be opened or no subkey matches.
  HKEY parent = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, utf16x::Widen(kSyncRoots).c_str(), 0, KEY_READ, &parent) !=
      ERROR_SUCCESS) {
    return {};
  }
  std::string found;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD len = 256;
    // The first failure, normally ERROR_NO_MORE_ITEMS, ends the enumeration.
    if (RegEnumKeyExW(parent, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    std::string n;
    // Each UTF-16 unit is narrowed to one char, which keeps the ASCII names compared here intact.
    for (DWORD j = 0; j < len; ++j) n += static_cast<char>(name[j]);
    // id must already be upper-cased, as it appears in the key name.
    if (n.starts_with("Vantoro!S-1-") && n.ends_with("!" + id)) found = n;
  }
  RegCloseKey(parent);
  return found;
}

TEST_F(RegistryTest, CreateWritesTheSixteenEntries) {
  const std::string folder = "C:\\Users\\u\\Vantoro-Drive\\x";
  ASSERT_FALSE(CreateUserCloudProvider(id_, folder));

  const std::string id = upper(id_);
  const std::string clsid = "{" + id + "}";
  const std::string rootName = findSyncRootKey(id);
  ASSERT_FALSE(rootName.empty());
  // Cuts the SID out of Vantoro!<SID>!<ID>. It skips the 8 characters of "Vantoro!" and drops the
  // id and the "!" before it. For a 50-character name and a 36-character id, that leaves 50-8-36-1
  // = 5 characters.
  const std::string sid = rootName.substr(8, rootName.size() - 8 - id.size() - 1);
  const std::string root = std::string(kSyncRoots) + "\\" + rootName;
  const std::string cls = "Software\\Classes\\CLSID\\" + clsid;

  wchar_t exe[MAX_PATH];
  // The test process is the executable whose path the provider writes, so the expected icon is
  // built from the same path.
  const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  const std::wstring icon = std::wstring(exe, n) + L",0";

  struct Want {
    HKEY root;
    std::string key;
    std::string name;
    DWORD type;
    std::wstring text;
    DWORD dword;
  };
  // One row per value that CreateUserCloudProvider writes, in its order. Text rows compare the
  // string; DWORD rows compare the number.
  const std::vector<Want> wants = {
      {HKEY_LOCAL_MACHINE, root, "DisplayNameResource", REG_SZ, L"Vantoro Kestrow", 0},
      {HKEY_LOCAL_MACHINE, root, "Flags", REG_DWORD, L"", 0x22},
      {HKEY_LOCAL_MACHINE, root, "IconResource", REG_SZ, icon, 0},
      {HKEY_LOCAL_MACHINE, root + "\\UserSyncRoots", sid, REG_SZ, utf16x::Widen(folder), 0},
      {HKEY_CURRENT_USER, cls, "", REG_SZ, L"Vantoro", 0},
      {HKEY_CURRENT_USER, cls, "SortOrderIndex", REG_DWORD, L"", 0x42},
      {HKEY_CURRENT_USER, cls, "System.IsPinnedToNamespaceTree", REG_DWORD, L"", 1},
      {HKEY_CURRENT_USER, cls + "\\DefaultIcon", "", REG_EXPAND_SZ, icon, 0},
      {HKEY_CURRENT_USER, cls + "\\InProcServer32", "", REG_EXPAND_SZ,
       L"%systemroot%\\system32\\shell32.dll", 0},
      {HKEY_CURRENT_USER, cls + "\\Instance", "CLSID", REG_SZ,
       L"{0E5AAE11-A475-4c5b-AB00-C66DE400274E}", 0},
      {HKEY_CURRENT_USER, cls + "\\Instance\\InitPropertyBag", "Attributes", REG_DWORD, L"", 0x11},
      {HKEY_CURRENT_USER, cls + "\\Instance\\InitPropertyBag", "TargetFolderPath", REG_EXPAND_SZ,
       utf16x::Widen(folder), 0},
      {HKEY_CURRENT_USER, cls + "\\ShellFolder", "Attributes", REG_DWORD, L"", 0xF080004D},
      {HKEY_CURRENT_USER, cls + "\\ShellFolder", "FolderValueFlags", REG_DWORD, L"", 0x28},
      {HKEY_CURRENT_USER,
       "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\Namespace\\" + clsid, "",
       REG_SZ, utf16x::Widen(rootName), 0},
      {HKEY_CURRENT_USER,
       "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel",
       clsid, REG_DWORD, L"", 1},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.key + " / " + w.name);
    const Value v = readValue(w.root, w.key, w.name);
    // A missing value stops the loop here; SCOPED_TRACE names which key and value it was.
    ASSERT_TRUE(v.found);
    EXPECT_EQ(v.type, w.type);
    if (w.type == REG_DWORD) {
      EXPECT_EQ(v.dword, w.dword);
    } else {
      EXPECT_TRUE(v.text == w.text);
    }
  }

  // Creating again rewrites everything with the same data.
  ASSERT_FALSE(CreateUserCloudProvider(id_, folder));
  EXPECT_EQ(readValue(HKEY_CURRENT_USER, cls + "\\ShellFolder", "Attributes").dword, 0xF080004Du);

  EXPECT_TRUE(DeleteUserCloudProvider(id_).empty());
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, root));
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, cls));
  EXPECT_FALSE(keyExists(
      HKEY_CURRENT_USER,
      "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\Namespace\\" + clsid));
  // The shared NewStartPanel key may remain; only this provider's value must be gone.
  EXPECT_FALSE(readValue(HKEY_CURRENT_USER,
                         "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
                         "HideDesktopIcons\\NewStartPanel",
                         clsid)
                   .found);
}

TEST_F(RegistryTest, DeletingWhatWasNeverCreatedReportsNothing) {
  // Every step finds its key or value missing, and report drops not-found failures, so nothing is
  // returned.
  EXPECT_TRUE(DeleteUserCloudProvider(id_).empty());
}

TEST_F(RegistryTest, DeletingAfterPartialCreationRemovesWhatExists) {
  const std::string cls = "Software\\Classes\\CLSID\\{" + upper(id_) + "}";
  // Creates only CLSID\{ID}\Instance with one value. Deletion must still remove the whole class
  // key, while the other entries are simply missing.
  ASSERT_FALSE(
      ensureRegistryString(HKEY_CURRENT_USER, {cls, "Instance"}, KEY_ALL_ACCESS, "CLSID", "{x}"));
  EXPECT_TRUE(DeleteUserCloudProvider(id_).empty());
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, cls));
}

TEST_F(RegistryTest, RecursiveDeletionEmptiesNestedKeysWithValues) {
  const std::string base = "Software\\OskelTest\\" + id_;
  ASSERT_FALSE(ensureRegistryDWord(HKEY_CURRENT_USER, {base}, KEY_ALL_ACCESS, "top", 1));
  ASSERT_FALSE(
      ensureRegistryString(HKEY_CURRENT_USER, {base, "a", "b", "c"}, KEY_ALL_ACCESS, "", "deep"));
  // Five subkeys of a, each holding a value, next to the deeper a\b\c. Together they exercise both
  // the value loop and the subkey recursion.
  for (const char* sub : {"s0", "s1", "s2", "s3", "s4"}) {
    ASSERT_FALSE(ensureRegistryExpandString(HKEY_CURRENT_USER, {base, "a", sub}, KEY_ALL_ACCESS,
                                            sub, "%x%"));
  }
  ASSERT_FALSE(deleteRegitryKeyRecursively(HKEY_CURRENT_USER, base));
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, base));
  // Only the key itself is removed; its parent stays.
  EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, "Software\\OskelTest"));

  // Deleting a key that no longer exists gives the not-found error rather than success.
  errorx::Error missing = deleteRegitryKeyRecursively(HKEY_CURRENT_USER, base);
  EXPECT_TRUE(registryNotFound(missing));
}

TEST_F(RegistryTest, ValuesAreWrittenWithTheirTypes) {
  const std::string base = "Software\\OskelTest\\" + id_;
  // The narrow literal goes through utf16x::Widen and must read back with ë as the single UTF-16
  // unit U+00EB.
  ASSERT_FALSE(ensureRegistryString(HKEY_CURRENT_USER, {base}, KEY_ALL_ACCESS, "s", "Tëxt"));
  ASSERT_FALSE(
      ensureRegistryExpandString(HKEY_CURRENT_USER, {base}, KEY_ALL_ACCESS, "e", "%TEMP%\\x"));
  ASSERT_FALSE(ensureRegistryDWord(HKEY_CURRENT_USER, {base}, KEY_ALL_ACCESS, "d", 0xF080004D));
  const Value s = readValue(HKEY_CURRENT_USER, base, "s");
  EXPECT_EQ(s.type, static_cast<DWORD>(REG_SZ));
  EXPECT_TRUE(s.text == L"T\u00ebxt");
  const Value e = readValue(HKEY_CURRENT_USER, base, "e");
  EXPECT_EQ(e.type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_TRUE(e.text == L"%TEMP%\\x");  // stored unexpanded
  const Value d = readValue(HKEY_CURRENT_USER, base, "d");
  EXPECT_EQ(d.type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(d.dword, 0xF080004Du);
  ASSERT_FALSE(deleteRegitryKeyRecursively(HKEY_CURRENT_USER, base));
}

}  // namespace
}  // namespace windowsx
