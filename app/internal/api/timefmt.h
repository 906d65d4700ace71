// RFC 3339 times as the file API writes them.
//
// Parse accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" (also a lower-case "t"/"z"
// and a blank for "T") and gives the instant. Format writes an instant with the given zone
// offset, with as many fraction digits as needed (none for whole seconds) and "Z" for offset 0.
// Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "x/errorx/errorx.h"

namespace api {

using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;

errorx::Result<Nanos> ParseRFC3339(std::string_view text);
std::string FormatRFC3339(Nanos t, int offsetSeconds = 0);
// The local time zone's offset from UTC at t, in seconds.
int LocalOffsetSeconds(Nanos t);

}  // namespace api
