// Package version: the program's version, fixed at build time (CMake cache variable
// OSKEL_VERSION, "v2.15.6" in this build), and its three numbers.
//
// Init() parses the text once at program start, before anything else runs; a malformed version
// stops the program. Afterwards every value is read-only and safe from any thread.
#pragma once

#include <string_view>

#include "x/errorx/errorx.h"

namespace version {

// The version text, for example "v2.15.6".
std::string_view Text();

struct Numbers {
  int majorV = 0;
  int minorV = 0;
  int patchV = 0;
};

// Parses "v<major>.<minor>.<patch>[-suffix]"; fails with
// "error parsing version number, <cause>".
errorx::Result<Numbers> Parse(std::string_view text);

// Parses Text() into the process-wide numbers; on failure prints the error and stops the
// program at once.
void Init();

// The numbers parsed by Init().
const Numbers& Get();

}  // namespace version
