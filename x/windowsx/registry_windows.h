// Registry routines behind the cloud provider entries (Windows only, private to the package).
//
// The ensure* routines create or open each key of `keys` in turn below `root` (every key on the
// way with KEY_READ, the last with `access`), then write the value; an empty value name writes
// the key's default value. The value is written whether or not it already holds the same data.
// Every key opened on the way is closed on every way out.
//
// deleteRegitryKeyRecursively opens the key with KEY_ALL_ACCESS and removes up to 1000 of its
// values, then each of up to 1000 subkeys the same way, then the key itself; the first failure
// ends the walk and is returned. A key with more entries is only partly emptied and deleting it
// then fails.
//
// A failure's text is the system's text for its Win32 code. A key or value that does not exist
// fails with the one error that registryNotFound recognises.
#pragma once

#include <windows.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "x/errorx/errorx.h"

namespace windowsx {

// The error of a failed registry call: the system's text for code.
errorx::Error registryError(LSTATUS code);
// True when err is (or wraps) the failure of a key or value that does not exist.
bool registryNotFound(const errorx::Error& err);

errorx::Error ensureRegistryString(HKEY root, std::initializer_list<std::string_view> keys,
                                   REGSAM access, std::string_view valueName,
                                   std::string_view data);
errorx::Error ensureRegistryExpandString(HKEY root, std::initializer_list<std::string_view> keys,
                                         REGSAM access, std::string_view valueName,
                                         std::string_view data);
errorx::Error ensureRegistryDWord(HKEY root, std::initializer_list<std::string_view> keys,
                                  REGSAM access, std::string_view valueName, std::uint32_t data);

errorx::Error deleteRegitryKeyRecursively(HKEY root, std::string_view keyPath);

}  // namespace windowsx
