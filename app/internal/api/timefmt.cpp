/*
 * Converts between RFC 3339 text and Instant (whole seconds plus nanoseconds), and from nanosecond
 * or millisecond time points into Instant. Parsing checks each fixed field by position with
 * Digits, validates the calendar date, reads an optional fraction and a required zone, then shifts
 * to UTC and refuses results outside years 0 to 9999. Formatting shifts by the given offset,
 * splits the result into date and time of day, and appends the fraction and zone.
 */
#include "app/internal/api/timefmt.h"

#include <cstdio>

namespace api {
namespace {

// Reads exactly n ASCII digits at pos. *out is written only on success, and a field that would run
// past the end fails before any character is read.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// The first and the last second that can be written with a four-digit year.
constexpr auto kFirstSecond = std::chrono::sys_days(std::chrono::year(0) / 1 / 1);
constexpr auto kLastSecond =
    std::chrono::sys_days(std::chrono::year(9999) / 12 / 31) + std::chrono::seconds(86399);

}  // namespace

Instant Instant::FromNanos(Nanos t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // floor keeps nanos in 0 to 999999999 for times before the epoch: 1 ns before it gives seconds
  // -1 and nanos 999999999.
  return Instant{secs, static_cast<std::int32_t>((t - secs).count())};
}

Instant Instant::FromMillis(Millis t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // The millisecond remainder is scaled to nanoseconds; 1 ms before the epoch gives seconds -1 and
  // nanos 999000000.
  return Instant{secs, static_cast<std::int32_t>((t - secs).count() * 1000000)};
}

bool Instant::Writable() const {
  return seconds >= kFirstSecond && seconds <= kLastSecond;
}

Millis Instant::ToMillis() const {
  // Integer division drops the nanoseconds below a millisecond, so 1999999 ns after a second gives
  // 1 ms.
  return Millis(seconds) + std::chrono::milliseconds(nanos / 1000000);
}

errorx::Result<Instant> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return errorx::Fail(errorx::New("invalid time \"" + std::string(s) + "\"")); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Digits(s, 0, 4) and the size check run before any fixed index is read, so a text shorter than
  // 20 characters fails safely. The 20 are the 19 characters of date and time plus at least one
  // zone character.
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !Digits(s, 11, 2, &hour) || s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' ||
      !Digits(s, 17, 2, &second)) {
    return bad();
  }
  std::chrono::year_month_day ymd{std::chrono::year(year),
                                  std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // ymd.ok() refuses dates the calendar lacks, such as month 13 or 30 February. A second of 60 is
  // accepted and becomes the first second of the next minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return bad();
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first fraction digit is worth 100000000 ns. After nine digits scale reaches 0, so
    // further digits are accepted but add nothing: ".1234567899" gives 123456789.
    std::int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    // Digits bounds-checks hh, and pos + 3 is compared with the size before s[pos + 3] is read;
    // the zone must be exactly +hh:mm or -hh:mm.
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // "+02:30" gives 9000; it is subtracted below, because a local time ahead of UTC is earlier in
    // UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Anything after the zone makes the text invalid.
  if (pos != s.size()) return bad();
  // Whole seconds stay far inside the range of a 64-bit count for any four-digit year.
  std::chrono::sys_seconds secs = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
                                  std::chrono::minutes(minute) + std::chrono::seconds(second) -
                                  std::chrono::seconds(offset);
  // Checked after the offset, because only the offset can move valid fields out of range: year 0,
  // January 1, 00:30 at "+01:00" lies before year 0 in UTC.
  if (secs < kFirstSecond || secs > kLastSecond) {
    return errorx::Fail(
        errorx::New("invalid time \"" + std::string(s) + "\": outside years 0 to 9999"));
  }
  return Instant{secs, nanos};
}

std::string FormatRFC3339(Nanos t, int offsetSeconds) {
  return FormatRFC3339(Instant::FromNanos(t), offsetSeconds);
}

std::string FormatRFC3339(Millis t, int offsetSeconds) {
  return FormatRFC3339(Instant::FromMillis(t), offsetSeconds);
}

std::string FormatRFC3339(Instant t, int offsetSeconds) {
  auto local = t.seconds + std::chrono::seconds(offsetSeconds);
  // floor to days keeps the time of day in 0 to 86399 seconds for instants before the epoch too,
  // so hh_mm_ss gets a non-negative duration.
  auto days = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(std::chrono::nanoseconds(local - days) +
                            std::chrono::nanoseconds(t.nanos));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  auto frac = hms.subseconds().count();
  // Trailing zeros of the nine-digit fraction are dropped, so 500000000 ns is written ".5"; whole
  // seconds get no fraction.
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    // The offset is written from its absolute value in hours and minutes, dropping leftover
    // seconds: -19800 gives "-05:30".
    int a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', a / 3600,
                  (a % 3600) / 60);
    out += buf;
  }
  return out;
}

}  // namespace api
