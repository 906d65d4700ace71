// Package jsonx: JSON string literals written by hand where the exact bytes matter (log lines,
// stored records, cache files), so every writer escapes text the same way.
//
// Text from outside (names, etags, paths) may hold anything: quotes, control characters and
// bytes that are not UTF-8. AppendQuoted always yields valid JSON: quotes and backslashes are
// escaped, control characters as \n, \r, \t, \b, \f or \u00XX, and bytes that are not UTF-8 are
// replaced by \ufffd. The HTML-safe form also writes <, > and & as \u003c, \u003e and \u0026,
// and the line and paragraph separators U+2028 and U+2029 as escapes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace jsonx {

enum class Escape { kMinimal, kHTMLSafe };

// Appends s to out as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view s, Escape escape = Escape::kMinimal);

// The length of the well-formed UTF-8 sequence that starts at s[i], or 0 when the bytes there
// are not one (overlong forms, surrogates and code points above U+10FFFF are not well-formed).
std::size_t UTF8SequenceLength(std::string_view s, std::size_t i);

}  // namespace jsonx
