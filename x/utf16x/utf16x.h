// Package utf16x: UTF-8 text of the program to the UTF-16 text of the Windows wide calls and back.
//
// Every string inside the program is UTF-8; file names, environment variables, registry values
// and messages cross into Windows through the wide ("W") calls, which take and give UTF-16
// whatever the ANSI code page is.
//
// Windows file names are sequences of 16-bit units that need not be valid UTF-16: a name may
// hold a surrogate without its partner. Narrow encodes such a unit on its own as three bytes
// (ED A0 80 to ED BF BF, which no strict UTF-8 reader accepts) instead of replacing it, and
// Widen turns those three bytes back into the same unit, so a name read from a folder opens the
// same file again and two such names never become one. Any other byte sequence that is not
// UTF-8 becomes U+FFFD, one for each maximal ill-formed part (the Unicode practice, also what
// MultiByteToWideChar does): such text never came from Windows. Valid reports whether text is
// plain UTF-8 with neither.
//
// AppendUtf8 is built everywhere, for the decoders of Windows records that run on any system;
// the rest is Windows only (wchar_t is 16 bits there). Any thread; all but WidenPath are pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf16x {

// Appends the UTF-8 form of the code point cp (at most U+10FFFF). A surrogate is written as its
// three bytes, as Narrow needs for a lone one; callers that want U+FFFD instead pass that.
void AppendUtf8(std::string& out, char32_t cp);

#ifdef _WIN32
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// Narrow of a zero-terminated wide string; nullptr is the empty string.
std::string Narrow(const wchar_t* utf16);

// The wide form of a file path for the wide file calls, in the verbatim form ("\\?\C:\...",
// "\\?\UNC\server\share\...") that is not bound to MAX_PATH (260 units): the plain form
// fails past it unless the machine and program opt in to long paths. The path is first made
// absolute and normalised by the system (GetFullPathNameW, which reads the current folder for a
// relative path), so both forms name the same file. A path already verbatim or naming a device
// ("\\.\...") is only converted. Only for the Win32 file calls: the C runtime's functions
// (stat) may refuse the "?" of the verbatim form.
std::wstring WidenPath(std::string_view utf8);

// WidenPath for calls not known to take the verbatim form: the plain wide form of utf8 while it
// and the `inside` units of the names the call makes below it fit MAX_PATH, so such paths reach
// the call exactly as before; the long form past it, where the plain one cannot work at all.
std::wstring WidenPathPastMaxPath(std::string_view utf8, std::size_t inside = 0);

// True if utf8 is well-formed UTF-8 (no encoded surrogates, no overlong forms, nothing above
// U+10FFFF).
bool Valid(std::string_view utf8);
#endif

}  // namespace utf16x
