// RFC 3339 times as the file API writes them.
//
// Parse accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" (also a lower-case "t"/"z"
// and a blank for "T") and gives the instant as an Instant, which holds every time of years 0
// to 9999 exactly: a 64-bit count of nanoseconds would only reach 1677 to 2262, and a time such
// as "0001-01-01T00:00:00Z" must never come back as another one. A text whose instant lies
// outside years 0 to 9999 in UTC (possible only through its offset) is refused, so every parsed
// time can be written again.
//
// Format writes an instant with the given zone offset, with as many fraction digits as needed
// (none for whole seconds) and "Z" for offset 0. It is meant for instants of years 0 to 9999.
//
// Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "x/errorx/errorx.h"

namespace api {

using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;
using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

// An instant: whole seconds of the Unix epoch and the nanoseconds after them.
struct Instant {
  std::chrono::sys_seconds seconds{};
  std::int32_t nanos = 0;  // 0 to 999999999

  static Instant FromNanos(Nanos t);
  static Instant FromMillis(Millis t);
  // Rounded down to whole milliseconds.
  Millis ToMillis() const;
  // Whether the instant lies in years 0 to 9999 (UTC), the times RFC 3339 text can hold.
  bool Writable() const;
  friend bool operator==(const Instant&, const Instant&) = default;
};

errorx::Result<Instant> ParseRFC3339(std::string_view text);
std::string FormatRFC3339(Instant t, int offsetSeconds = 0);
std::string FormatRFC3339(Nanos t, int offsetSeconds = 0);
std::string FormatRFC3339(Millis t, int offsetSeconds = 0);
// The local time zone's offset from UTC at t, in seconds.
int LocalOffsetSeconds(std::chrono::sys_seconds t);

}  // namespace api
