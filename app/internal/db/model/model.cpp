/*
 * Implements the item record's value types: UUID text and raw-key conversion, Timestamp conversion
 * between Unix seconds, RFC 3339 text and the local zone, and the record's JSON encoding and
 * decoding. Timestamp keeps whole seconds and non-negative nanoseconds apart, split by floorDiv,
 * so instants before 1970 divide correctly. RFC3339 turns seconds plus offset into a civil date
 * through civilFromDays, and ParseRFC3339 goes back through daysFromCivil. JSONEncode writes text
 * by hand, while JSONToFileSystemItem parses with nlohmann::json, leaves absent keys at their
 * defaults and turns the library's type-mismatch exceptions into error results.
 */
#include "app/internal/db/model/model.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "x/jsonx/jsonx.h"
#include "x/uuidx/uuidx.h"

namespace model {
namespace {

// Lower-case digits indexed by a nibble value 0..15, so String always emits lower-case text.
constexpr char kHex[] = "0123456789abcdef";

// Value of one hex digit in either case, or -1 for any other character; Parse refuses the text on
// -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Division rounded toward negative infinity, which C++ '/' does not do when the signs differ:
// floorDiv(-1, 86400) is -1, not 0, so a time one second before the epoch falls on the previous
// day. b must be nonzero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so February's leap day is the last day of the computational year;
  // January and February belong to the previous year.
  y -= m <= 2;
  // A 400-year era holds exactly 146097 days, so the date reduces to a year of era 0..399.
  const std::int64_t era = floorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: months shift so March is 0, and (153*mp+2)/5 gives the days
  // before month mp; March 1 gives 0, January 1 (mp 10) gives 1532/5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  // Day of era: 365 per year plus a leap day every fourth year except centuries; the 400-year leap
  // day is covered by the era split.
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, which makes 1970-01-01 day 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A proleptic Gregorian date with m in 1..12 and d in 1..31.
struct Civil {
  std::int64_t y;
  unsigned m, d;
};

// Inverse of daysFromCivil: shifts to the March-based count from 0000-03-01, splits off 400-year
// eras, then recovers year, month and day inside the era.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Year of era 0..399, found by removing the leap days counted so far before dividing by 365; the
  // doe/146096 term makes the era's last day (146096) give 399 rather than 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index with March as 0, the 153/5 rule of daysFromCivil inverted.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 belong to the following civil year, undoing the shift of daysFromCivil.
  return {y + (m <= 2), m, d};
}

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool isLeapYear(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The number of days in the month of the proleptic Gregorian calendar.
unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12 or kDays is read out of range; ParseRFC3339 checks the month before calling.
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Sign goes before the zeros: year 1 at width 4 gives 0001, -5 at width 2 gives -05.
void appendPadded(std::string& out, std::int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

}  // namespace

// ---- UUID ----

std::string UUID::String() const {
  // 36 characters: 32 hex digits and 4 hyphens.
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

std::string UUID::Key() const {
  // Raw bytes, zero bytes included, so the key is always 16 long; FromKey reverses this.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool UUID::IsNil() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// Accepts only the 36-character hyphenated form with hex digits in either case; braces, prefixes
// or missing hyphens are errors.
errorx::Result<UUID> UUID::Parse(std::string_view text) {
  auto bad = [&] {
    return errorx::Fail(errorx::New("invalid UUID \"" + std::string(text) + "\""));
  };
  if (text.size() != 36) return bad();
  UUID id;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // pos is the text index: hyphens sit at 8, 13, 18 and 23, checked just before the byte that
    // follows each.
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
      if (text[pos] != '-') return bad();
      ++pos;
    }
    // pos + 1 stays inside the text: the length check and four hyphens leave exactly two
    // characters for each of the 16 bytes, ending at pos 36.
    const int hi = hexValue(text[pos]);
    const int lo = hexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return bad();
    id.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  return id;
}

// Rebuilds a UUID from its 16-byte store key; any other length is an error.
errorx::Result<UUID> UUID::FromKey(std::string_view key) {
  if (key.size() != 16) return errorx::Fail(errorx::New("invalid UUID key"));
  UUID id;
  for (std::size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(key[i]);
  return id;
}

// Takes the generator's text and parses it, passing the generator's own error on unchanged.
errorx::Result<UUID> UUID::New() {
  auto text = uuidx::NewV4();
  if (!text) return errorx::Fail(text.error());
  return Parse(*text);
}

// Reads the halves as big-endian 64-bit words and multiplies the second before XOR, so the two
// halves do not simply cancel.
std::size_t UUIDHash::operator()(const UUID& id) const noexcept {
  // Random UUIDs are already uniform; fold the bytes.
  std::uint64_t a = 0, b = 0;
  for (int i = 0; i < 8; ++i) {
    a = (a << 8) | id.bytes[static_cast<std::size_t>(i)];
    b = (b << 8) | id.bytes[static_cast<std::size_t>(i + 8)];
  }
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

// ---- Timestamp ----

Timestamp Timestamp::FromUnix(std::int64_t seconds, std::int32_t nanos, int offsetSeconds) {
  // Normalizes nanos into 0..999999999 and carries whole seconds: FromUnix(5, -1) gives 4 s and
  // 999999999 ns; FromUnix(0, 1500000000) gives 1 s and 500000000 ns.
  Timestamp t;
  t.unixSeconds_ = seconds + floorDiv(nanos, 1'000'000'000);
  t.nanos_ = static_cast<std::int32_t>(nanos - floorDiv(nanos, 1'000'000'000) * 1'000'000'000);
  t.offset_ = offsetSeconds;
  return t;
}

Timestamp Timestamp::FromTimePoint(std::chrono::system_clock::time_point tp, int offsetSeconds) {
  // floorDiv keeps the remainder non-negative before 1970: -1 ns becomes -1 s plus 999999999 ns.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  const std::int64_t secs = floorDiv(ns, 1'000'000'000);
  return FromUnix(secs, static_cast<std::int32_t>(ns - secs * 1'000'000'000), offsetSeconds);
}

// duration_cast truncates any nanoseconds finer than the clock's tick.
std::chrono::system_clock::time_point Timestamp::TimePoint() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(unixSeconds_) + std::chrono::nanoseconds(nanos_)));
}

std::int64_t Timestamp::UnixMillis() const {
  // nanos_ stays in 0..999999999, so this rounds down even before the epoch: -1 s plus 500000000
  // ns gives -1000 + 500 = -500 ms.
  return unixSeconds_ * 1000 + nanos_ / 1'000'000;
}

Timestamp Timestamp::TruncatedToMillis() const {
  Timestamp t = *this;
  // Only sub-millisecond digits drop; seconds and offset are kept, so the instant moves at most
  // 999999 ns earlier.
  t.nanos_ = nanos_ / 1'000'000 * 1'000'000;
  return t;
}

// Only the offset changes, the instant is kept; if the local conversion fails the copy is returned
// unchanged.
Timestamp Timestamp::InLocalZone() const {
  Timestamp t = *this;
  const auto secs = static_cast<std::time_t>(unixSeconds_);
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &secs) != 0) return t;
  // This tm carries no offset, so the offset is the local broken-down time read back as UTC minus
  // the real seconds: a zone at UTC+3 gives 10800.
  t.offset_ = static_cast<std::int32_t>(_mkgmtime(&local) - secs);
#else
  if (localtime_r(&secs, &local) == nullptr) return t;
  // tm_gmtoff is the offset east of UTC at that instant, daylight saving included.
  t.offset_ = static_cast<std::int32_t>(local.tm_gmtoff);
#endif
  return t;
}

std::string Timestamp::RFC3339() const {
  // Local wall-clock seconds, split next into days and seconds of the day.
  const std::int64_t local = unixSeconds_ + offset_;
  // floorDiv keeps secOfDay in 0..86399 before 1970: -1 s is day -1 at 86399, printed
  // 1969-12-31T23:59:59.
  const std::int64_t days = floorDiv(local, 86400);
  const std::int64_t secOfDay = local - days * 86400;
  const Civil c = civilFromDays(days);
  std::string out;
  out.reserve(35);
  // Years below 1000 still take four digits: year 1 prints as 0001.
  appendPadded(out, c.y, 4);
  out += '-';
  appendPadded(out, c.m, 2);
  out += '-';
  appendPadded(out, c.d, 2);
  out += 'T';
  appendPadded(out, secOfDay / 3600, 2);
  out += ':';
  appendPadded(out, secOfDay / 60 % 60, 2);
  out += ':';
  appendPadded(out, secOfDay % 60, 2);
  if (nanos_ != 0) {
    std::string frac;
    // Nine digits, then trailing zeros removed: 120000000 ns becomes .12, while 1 ns stays
    // .000000001.
    appendPadded(frac, nanos_, 9);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // Offset zero prints as Z, never +00:00; ParseRFC3339 reads both back as offset 0.
  if (offset_ == 0) {
    out += 'Z';
  } else {
    const int abs = offset_ < 0 ? -offset_ : offset_;
    out += offset_ < 0 ? '-' : '+';
    // Whole minutes only; leftover seconds of an offset are not shown.
    appendPadded(out, abs / 3600, 2);
    out += ':';
    appendPadded(out, abs / 60 % 60, 2);
  }
  return out;
}

// Reads fixed-width fields left to right with pos as a cursor; only an upper-case T separates date
// and time.
errorx::Result<Timestamp> Timestamp::ParseRFC3339(std::string_view text) {
  auto bad = [&] {
    return errorx::Fail(errorx::New("invalid RFC 3339 time \"" + std::string(text) + "\""));
  };
  std::size_t pos = 0;
  // Exactly width ASCII digits, no sign, so every field is non-negative; pos advances only on
  // success.
  auto number = [&](std::size_t width, std::int64_t& out) {
    if (pos + width > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const char ch = text[pos + i];
      if (ch < '0' || ch > '9') return false;
      out = out * 10 + (ch - '0');
    }
    pos += width;
    return true;
  };
  auto expect = [&](char ch) {
    if (pos >= text.size() || text[pos] != ch) return false;
    ++pos;
    return true;
  };
  std::int64_t y, mo, d, h, mi, s;
  if (!number(4, y) || !expect('-') || !number(2, mo) || !expect('-') || !number(2, d) ||
      !expect('T') || !number(2, h) || !expect(':') || !number(2, mi) || !expect(':') ||
      !number(2, s)) {
    return bad();
  }
  // A day the month does not have is an error, never carried over into the next month.
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, static_cast<unsigned>(mo)) || h > 23 ||
      mi > 59 || s > 59) {
    // Hour 24 and second 60 are refused as well, so an accepted text names one instant.
    return bad();
  }
  // Digits past the ninth are read but ignored, truncating to nanoseconds; fewer digits are scaled
  // up, so .5 becomes 500000000.
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    // A dot with no digits after it is an error.
    if (digits == 0) return bad();
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  // The zone is required and Z must be upper-case; text without a zone does not parse.
  if (expect('Z')) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool neg = text[pos] == '-';
    ++pos;
    std::int64_t oh, om;
    // The offset must be exactly hh:mm, hours at most 23.
    if (!number(2, oh) || !expect(':') || !number(2, om) || oh > 23 || om > 59) return bad();
    offset = static_cast<int>((oh * 3600 + om * 60) * (neg ? -1 : 1));
  } else {
    return bad();
  }
  // Any text after the zone is an error.
  if (pos != text.size()) return bad();
  const std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  const std::int64_t local = days * 86400 + h * 3600 + mi * 60 + s;
  // Subtracting the offset turns wall-clock seconds into UTC: 00:00+01:00 becomes 23:00Z of the
  // day before, and the offset is kept for display.
  return FromUnix(local - offset, nanos, offset);
}

// ---- FileSystemItem ----

std::string FileSystemItem::JSONEncode() const {
  // Written straight into a string sized from the child count; only Name, Etag and child names
  // need jsonx::AppendQuoted, since ids and times are hex digits, numbers and punctuation.
  std::string out;
  out.reserve(200 + Children.size() * 60);
  out += "{\"id\":\"";
  out += ID.String();
  out += "\",\"dir\":";
  out += Dir ? "true" : "false";
  out += ",\"name\":";
  jsonx::AppendQuoted(out, Name);
  out += ",\"modifiedAt\":\"";
  out += ModifiedAt.RFC3339();
  out += "\",\"size\":";
  out += std::to_string(Size);
  out += ",\"etag\":";
  jsonx::AppendQuoted(out, Etag);
  out += ",\"commited\":";
  // Written as the integer value, which DecodeCommitedFlag reads back only in 0..2.
  out += std::to_string(static_cast<std::int32_t>(Commited));
  out += ",\"children\":{";
  bool first = true;
  // Children is a std::map, so names come out in byte order whatever order they were added in.
  for (const auto& [name, child] : Children) {
    if (!first) out += ',';
    first = false;
    jsonx::AppendQuoted(out, name);
    out += ":{\"id\":\"";
    out += child.ID.String();
    out += "\"}";
  }
  out += "}}";
  return out;
}

// Each check runs on the JSON number's own type: is_number_integer holds for signed and unsigned
// integers alike, and reading 4294967296 as 32 bits first would wrap it to 0.
errorx::Result<treesync::CommitedFlag> DecodeCommitedFlag(const nlohmann::json& value) {
  // Only the three known states; a larger number is refused rather than truncated.
  if (!value.is_number_integer()) return errorx::Fail(errorx::New("invalid commited value"));
  const bool known = value.is_number_unsigned()
                         ? value.get<std::uint64_t>() <= 2
                         : value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 2;
  if (!known) {
    return errorx::Fail(errorx::New("invalid commited value " + value.dump()));
  }
  // The value is 0..2 here, so the narrowing is exact.
  return static_cast<treesync::CommitedFlag>(value.get<std::int32_t>());
}

errorx::Result<FileSystemItem> JSONToFileSystemItem(std::string_view text) {
  using nlohmann::json;
  // Without exceptions, bad JSON, empty input included, yields a discarded value.
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return errorx::Fail(errorx::New("invalid item record: not a JSON object"));
  }
  FileSystemItem item;
  // get<> throws json::exception on a type mismatch such as "dir":"yes" or "id":7; the catch below
  // turns it into an error result.
  try {
    // Every key is optional; a missing one leaves the default, such as the nil id or the zero
    // time.
    if (auto it = doc.find("id"); it != doc.end()) {
      auto id = UUID::Parse(it->get<std::string>());
      if (!id) return errorx::Fail(id.error());
      item.ID = *id;
    }
    if (auto it = doc.find("dir"); it != doc.end()) item.Dir = it->get<bool>();
    if (auto it = doc.find("name"); it != doc.end()) item.Name = it->get<std::string>();
    if (auto it = doc.find("modifiedAt"); it != doc.end()) {
      auto t = Timestamp::ParseRFC3339(it->get<std::string>());
      if (!t) return errorx::Fail(t.error());
      item.ModifiedAt = *t;
    }
    if (auto it = doc.find("size"); it != doc.end()) {
      // Negative or fractional sizes are errors, not converted.
      if (!it->is_number_unsigned()) return errorx::Fail(errorx::New("invalid item size"));
      item.Size = it->get<std::uint64_t>();
    }
    if (auto it = doc.find("etag"); it != doc.end()) item.Etag = it->get<std::string>();
    if (auto it = doc.find("commited"); it != doc.end()) {
      auto flag = DecodeCommitedFlag(*it);
      if (!flag) return errorx::Fail(flag.error());
      item.Commited = *flag;
    }
    // null children counts as none; any other non-object is an error.
    if (auto it = doc.find("children"); it != doc.end() && !it->is_null()) {
      if (!it->is_object()) return errorx::Fail(errorx::New("invalid item children"));
      for (const auto& [name, child] : it->items()) {
        // An entry without an identity cannot be followed; reading it as the nil UUID would
        // make the root a child of this item.
        auto cid = child.is_object() ? child.find("id") : child.end();
        if (!child.is_object() || cid == child.end() || !cid->is_string()) {
          return errorx::Fail(errorx::New("invalid item record: child \"" + name + "\" has no id"));
        }
        auto id = UUID::Parse(cid->get<std::string>());
        if (!id) return errorx::Fail(id.error());
        item.Children.emplace(name, FileSystemItemChild{*id});
      }
    }
  } catch (const json::exception& e) {
    // The library's message is kept so the failing field shows in the error.
    return errorx::Fail(errorx::New(std::string("invalid item record: ") + e.what()));
  }
  return item;
}

}  // namespace model
