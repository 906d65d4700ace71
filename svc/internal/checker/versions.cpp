/*
 * Turns version text into numbers and picks the next release to install from a parsed manifest.
 * ParseVersion scans for the first "v<d>.<d>.<d>" with Number's help, and CompareVersions orders
 * keys by those numbers. FindNextVersion sorts the manifest keys with CompareVersions and walks
 * them once, remembering candidate steps as it goes. ParseManifest builds the Manifest map from
 * JSON without throwing, and FindNextVersion only reads it.
 */
#include "svc/internal/checker/versions.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

namespace checker {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads the decimal number at s[i]; false when there is no digit there. Numbers too large for
// the type count as the largest value, which keeps the ordering sensible.
bool Number(std::string_view s, std::size_t& i, long long& out) {
  std::size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == start) return false;
  auto [p, ec] = std::from_chars(s.data() + start, s.data() + i, out);
  (void)p;
  // from_chars leaves out unchanged on overflow, so the maximum is set here; i already points past
  // all the digits, so parsing continues after them.
  if (ec == std::errc::result_out_of_range) out = std::numeric_limits<long long>::max();
  return true;
}

}  // namespace

Version ParseVersion(std::string_view text) {
  // Each 'v' is a fresh try: in "vv1.2.3" the first 'v' fails at once because the next character
  // is 'v', and the one at index 1 gives 1.2.3.
  for (std::size_t at = text.find('v'); at != std::string_view::npos; at = text.find('v', at + 1)) {
    Version v;
    std::size_t i = at + 1;
    // ++i steps over the dot just checked; the chain stops at its first failure, so "v1.2" never
    // matches and this v is discarded.
    if (Number(text, i, v.major) && i < text.size() && text[i] == '.' &&
        Number(text, ++i, v.minor) && i < text.size() && text[i] == '.' &&
        Number(text, ++i, v.patch)) {
      return v;
    }
  }
  return {};
}

bool CompareVersions(std::string_view a, std::string_view b) {
  const Version va = ParseVersion(a);
  const Version vb = ParseVersion(b);
  if (va.major != vb.major) return va.major < vb.major;
  // Equal versions give false both ways, which stable_sort needs; "v2.9.0" sorts before "v2.10.0"
  // because 9 < 10 as numbers.
  if (va.minor == vb.minor) return va.patch < vb.patch;
  return va.minor < vb.minor;
}

errorx::Result<Manifest> ParseManifest(std::string_view json) {
  // The third argument turns off exceptions: bad input gives a discarded value instead of a throw.
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return errorx::Fail(errorx::New("malformed JSON"));
  if (!doc.is_object()) return errorx::Fail(errorx::New("manifest is not a JSON object"));
  Manifest manifest;
  for (const auto& [version, platforms] : doc.items()) {
    // The entry is created before the shape check, so a non-object value such as "notes":"x" still
    // appears as a key with no platforms.
    auto& entry = manifest[version];
    if (!platforms.is_object()) continue;
    for (const auto& [platform, path] : platforms.items()) {
      if (path.is_string()) entry[platform] = path.get<std::string>();
    }
  }
  return manifest;
}

std::string PlatformKey() {
  return std::string("windows") + "/" + "amd64";
}

std::optional<std::string> FindNextVersion(const Manifest& manifest, std::string_view platform,
                                           std::string_view current) {
  std::vector<std::string_view> keys;
  keys.reserve(manifest.size());
  for (const auto& [key, entry] : manifest) keys.push_back(key);
  // stable_sort keeps keys that parse to the same numbers, such as "latest" and "v0.0.0", in the
  // map's text order.
  std::stable_sort(keys.begin(), keys.end(), CompareVersions);

  const Version c = ParseVersion(current);
  std::optional<std::string_view> patch, minor, major;
  for (std::string_view key : keys) {
    const auto& entry = manifest.find(key)->second;
    if (!entry.contains(std::string(platform))) continue;
    const Version v = ParseVersion(key);
    // Keys arrive ascending, so later matches overwrite earlier ones and patch ends as the highest
    // newer patch of the current minor.
    if (v.major == c.major && v.minor == c.minor && v.patch > c.patch) patch = key;
    if (v.major == c.major && v.minor > c.minor) {
      minor = key;
      // The first newer minor seen is the lowest, so the walk stops; for current 2.15.6 with
      // v2.16.0 and v2.16.3, it stops at v2.16.0.
      break;
    }
    // Only an exact x.0.0 of the next major counts: for current 2.15.6, v3.0.0 qualifies but
    // v3.1.0 and v4.0.0 do not.
    if (v.major - 1 == c.major && v.minor == 0 && v.patch == 0) major = key;
  }
  auto target = minor ? minor : patch ? patch : major;
  if (!target) return std::nullopt;
  return std::string(*target);
}

}  // namespace checker
