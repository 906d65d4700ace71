// Package filepathx: lexical path rules as plain string functions, for two styles.
//
//   Style::kSlash    "/"-separated paths (POSIX file paths, and the remote tree's paths).
//   Style::kWindows  Windows paths: "\" and "/" both separate, a volume name ("C:" or the UNC
//                    prefix "\\host\share") stands in front, results use "\".
//
// Both styles are compiled on every platform, so Windows paths can be handled and tested
// anywhere; kHostStyle is the style of the platform the program runs on. Nothing here touches
// the file system. Pure functions; any thread.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace filepathx {

enum class Style { kSlash, kWindows };

#if defined(_WIN32)
inline constexpr Style kHostStyle = Style::kWindows;
#else
inline constexpr Style kHostStyle = Style::kSlash;
#endif

// The separator that results use: '/' or '\'.
char Separator(Style style);
bool IsSeparator(Style style, char c);

// The leading volume name: "C:" for "C:\a", "\\host\share" for "\\host\share\a"; always empty
// in the slash style.
std::string_view VolumeName(Style style, std::string_view path);

// The shortest path naming the same file by lexical processing: repeated separators become
// one, "." elements go, ".." removes the element before it (and is dropped right after a
// root), trailing separators go except on a root. An empty path gives ".". In the Windows
// style, separators become "\" and a relative path never turns into one with a drive
// ("a\..\c:" gives ".\c:").
std::string Clean(Style style, std::string_view path);

// Joins the elements with the separator and cleans the result; empty elements are ignored
// and all-empty gives "". In the Windows style a separator is not added after a bare drive
// ("C:" + "f" gives "C:f") and leading separators of later elements never make a UNC name.
std::string Join(Style style, std::span<const std::string_view> elements);
inline std::string Join(Style style, std::initializer_list<std::string_view> elements) {
  return Join(style, std::span<const std::string_view>(elements.begin(), elements.size()));
}

// The last element, trailing separators removed: "." for an empty path, the separator alone
// for a path of separators only.
std::string Base(Style style, std::string_view path);

// All but the last element, cleaned: "." when there is no separator; the volume is kept.
std::string Dir(Style style, std::string_view path);

// Every '/' replaced by the style's separator, and back.
std::string FromSlash(Style style, std::string_view path);
std::string ToSlash(Style style, std::string_view path);

}  // namespace filepathx
