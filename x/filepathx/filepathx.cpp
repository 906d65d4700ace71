/*
 * Lexical path rules for the slash and Windows styles, without touching the file system.
 * volumeNameLen finds a drive or UNC prefix, which Clean, Base and Dir strip before applying their
 * rules to the rest. Dir and Join finish through Clean, and a volume copied back from the input
 * passes through FromSlash so its separators match the result.
 */
#include "x/filepathx/filepathx.h"

#include <cstddef>

namespace filepathx {

char Separator(Style style) {
  return style == Style::kWindows ? '\\' : '/';
}

bool IsSeparator(Style style, char c) {
  return c == '/' || (style == Style::kWindows && c == '\\');
}

namespace {

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Returns 2 for a letter drive. For a UNC name it returns the length through the share element:
// "\\host\share\a" finds the separator at 6, scans the share up to the separator at 12 and returns
// 12.
std::size_t volumeNameLen(Style style, std::string_view path) {
  if (style != Style::kWindows || path.size() < 2) return 0;
  if (path[1] == ':' && isLetter(path[0])) return 2;
  // UNC: two separators, a host name, one separator, a share name.
  const std::size_t l = path.size();
  auto sep = [&](char c) { return IsSeparator(style, c); };
  if (l >= 5 && sep(path[0]) && sep(path[1]) && !sep(path[2]) && path[2] != '.') {
    // The scan stops one short of the end so the character after the host's separator exists; a
    // separator or '.' there rejects the name.
    for (std::size_t n = 3; n < l - 1; ++n) {
      if (sep(path[n])) {
        ++n;
        if (sep(path[n]) || path[n] == '.') return 0;
        while (n < l && !sep(path[n])) ++n;
        return n;
      }
    }
  }
  return 0;
}

}  // namespace

std::string_view VolumeName(Style style, std::string_view path) {
  return path.substr(0, volumeNameLen(style, path));
}

std::string FromSlash(Style style, std::string_view path) {
  std::string out(path);
  if (style == Style::kWindows) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
  }
  return out;
}

std::string ToSlash(Style style, std::string_view path) {
  std::string out(path);
  if (style == Style::kWindows) {
    for (char& c : out) {
      if (c == '\\') c = '/';
    }
  }
  return out;
}

std::string Clean(Style style, std::string_view path) {
  const std::string_view original = path;
  const std::size_t volLen = volumeNameLen(style, path);
  path.remove_prefix(volLen);
  auto sep = [&](char c) { return IsSeparator(style, c); };
  if (path.empty()) {
    // A UNC volume alone ("\\host\share") is complete; "C:" means the drive's current folder.
    if (volLen > 1 && sep(original[0]) && sep(original[1])) return FromSlash(style, original);
    // An empty path or a bare drive gets ".", so "C:" gives "C:.".
    return std::string(original) + ".";
  }

  const char separator = Separator(style);
  const bool rooted = sep(path[0]);
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[0, dotdot) is fixed: ".." never backs up over it
  if (rooted) {
    out.push_back(separator);
    // A root is written first and counted in dotdot, so a ".." right after it is dropped.
    r = dotdot = 1;
  }
  while (r < n) {
    if (sep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || sep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || sep(path[r + 2]))) {
      r += 2;
      // Backs up to the separator before the last element: out "a/b" with dotdot 0 scans down to
      // index 1 and keeps "a".
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && !sep(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(separator);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(separator);
      // Applies only to the first element written when the input did not start with it, as "c:" in
      // "a\..\c:".
      if (style == Style::kWindows && out.empty() && volLen == 0 && r != 0) {
        // An element with ':' at the front of a relative path would read as a drive.
        for (std::size_t i = r; i < n && !sep(path[i]); ++i) {
          if (path[i] == ':') {
            out += ".\\";
            break;
          }
        }
      }
      for (; r < n && !sep(path[r]); ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out.push_back('.');
  std::string result = FromSlash(style, original.substr(0, volLen));
  result.append(out);
  return result;
}

std::string Join(Style style, std::span<const std::string_view> elements) {
  std::string b;
  if (style == Style::kSlash) {
    for (std::string_view e : elements) {
      if (e.empty()) continue;
      if (!b.empty()) b.push_back('/');
      b += e;
    }
    return b.empty() ? b : Clean(style, b);
  }
  char last = 0;
  for (std::string_view e : elements) {
    if (b.empty()) {
      // The first non-empty element goes in unchanged.
    } else if (IsSeparator(style, last)) {
      // No run of separators may turn the result into a UNC name.
      while (!e.empty() && IsSeparator(style, e.front())) e.remove_prefix(1);
    } else if (last == ':') {
      // "C:" + "f" stays relative to the drive's current folder; "C:" + "\f" is absolute.
    } else {
      b.push_back('\\');
      last = '\\';
    }
    // After an empty element, the backslash it already added is reused by the next element, so
    // {"a", "", "b"} gives "a\b".
    if (!e.empty()) {
      b += e;
      last = e.back();
    }
  }
  return b.empty() ? b : Clean(style, b);
}

// Trailing separators go before the volume is stripped, so "C:\" becomes "C:", then empty, and the
// result is the separator alone.
std::string Base(Style style, std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(style, path.back())) path.remove_suffix(1);
  path.remove_prefix(volumeNameLen(style, path));
  for (std::size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(style, path[i - 1])) {
      path.remove_prefix(i);
      break;
    }
  }
  if (path.empty()) return std::string(1, Separator(style));
  return std::string(path);
}

// Only the part before the last separator past the volume is cleaned: "C:x" stops at i = 2, cleans
// "" to "." and gives "C:.".
std::string Dir(Style style, std::string_view path) {
  const std::size_t volLen = volumeNameLen(style, path);
  std::size_t i = path.size();
  while (i > volLen && !IsSeparator(style, path[i - 1])) --i;
  std::string dir = Clean(style, path.substr(volLen, i - volLen));
  const std::string_view vol = path.substr(0, volLen);
  if (dir == "." && volLen > 2) return FromSlash(style, vol);  // a UNC volume alone
  return FromSlash(style, vol) + dir;
}

}  // namespace filepathx
