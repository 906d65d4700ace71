// The release manifest and the choice of the next version to install.
//
// The manifest is one JSON object: version text -> { "os/arch" -> installer path relative to
// "/oskel-desktop/" }. A version text counts by the first "v<major>.<minor>.<patch>" found
// anywhere in it; one without it counts as 0.0.0 (so "latest" is never a target).
//
// Updates go one step at a time: the lowest newer minor release of the current major wins; else
// the highest newer patch of the current minor; else the next major's x.0.0; else nothing.
// Pure functions, safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "x/errorx/errorx.h"

namespace checker {

struct Version {
  long long major = 0;
  long long minor = 0;
  long long patch = 0;
};

// The numbers of the first "v<d>.<d>.<d>" in text; 0.0.0 when there is none.
Version ParseVersion(std::string_view text);

// Whether a sorts before b: by major; within a major, by minor, and by patch when the minors
// are equal.
bool CompareVersions(std::string_view a, std::string_view b);

// version text -> platform key -> relative installer path. Entries of any other shape (a
// non-object release, a non-text path) are left out.
using Manifest = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// Parses the manifest body; fails when it is not a JSON object.
errorx::Result<Manifest> ParseManifest(std::string_view json);

// The platform key that this program installs: "windows/amd64".
std::string PlatformKey();

// The version key to install next from the manifest, if any.
std::optional<std::string> FindNextVersion(const Manifest& manifest, std::string_view platform,
                                           std::string_view current);

}  // namespace checker
