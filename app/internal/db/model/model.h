// Package model: the record of one item in the item database and its JSON form.
//
// FileSystemItem is a plain value record. Its JSON has the keys "id", "dir", "name",
// "modifiedAt", "size", "etag", "commited", "children" in that order; "children" is always
// present (an empty object for a leaf), maps child names to {"id": <uuid>} and lists them in
// byte order of the names. UUIDs are canonical lower-case text; times are RFC 3339 with the zone
// offset ("Z" for UTC) and only the fractional digits needed.
//
// Values carry no shared state; copies are independent.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "engine/commited_flag.h"
#include "x/errorx/errorx.h"

namespace model {

// A UUID as its 16 raw bytes; the nil UUID is all zero.
struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  // The canonical 36-character text, lower-case, 8-4-4-4-12.
  std::string String() const;
  // The 16 raw bytes as a string (the item's key in the store).
  std::string Key() const;
  bool IsNil() const;

  static errorx::Result<UUID> Parse(std::string_view text);
  static errorx::Result<UUID> FromKey(std::string_view key);
  // A new random (version 4) UUID.
  static errorx::Result<UUID> New();

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;
};

struct UUIDHash {
  std::size_t operator()(const UUID& id) const noexcept;
};

// A point in time with the zone offset it is shown in. Covers every year from 1 to 9999, which
// the system clock's nanosecond time points cannot (the zero time is year 1).
class Timestamp {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  Timestamp() = default;
  static Timestamp FromTimePoint(std::chrono::system_clock::time_point t, int offsetSeconds = 0);
  static Timestamp FromUnix(std::int64_t seconds, std::int32_t nanos, int offsetSeconds = 0);
  // RFC 3339 text with any number of fractional digits and "Z" or "+hh:mm"/"-hh:mm". A day the
  // month does not have ("2023-02-31") is an error.
  static errorx::Result<Timestamp> ParseRFC3339(std::string_view text);

  std::string RFC3339() const;
  std::chrono::system_clock::time_point TimePoint() const;

  bool IsZero() const { return unixSeconds_ == kZeroUnix && nanos_ == 0; }
  std::int64_t UnixSeconds() const { return unixSeconds_; }
  std::int32_t Nanos() const { return nanos_; }
  int OffsetSeconds() const { return offset_; }
  // Milliseconds since the Unix epoch, rounded down.
  std::int64_t UnixMillis() const;

  // The same instant truncated to whole milliseconds.
  Timestamp TruncatedToMillis() const;
  // The same instant shown in the machine's local time zone.
  Timestamp InLocalZone() const;

  // Same instant and same offset.
  friend bool operator==(const Timestamp&, const Timestamp&) = default;

 private:
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t unixSeconds_ = kZeroUnix;
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

struct FileSystemItemChild {
  UUID ID;
  friend bool operator==(const FileSystemItemChild&, const FileSystemItemChild&) = default;
};

struct FileSystemItem {
  UUID ID;
  bool Dir = false;
  std::string Name;
  Timestamp ModifiedAt;
  std::uint64_t Size = 0;
  std::string Etag;
  treesync::CommitedFlag Commited = treesync::CommitedFlag::CommitedYes;
  std::map<std::string, FileSystemItemChild, std::less<>> Children;

  std::string JSONEncode() const;
  // A deep copy (the record owns all its data, so this is a plain copy).
  FileSystemItem Clone() const { return *this; }
  // Stores t truncated to whole milliseconds and shown in the machine's local time zone.
  void SetModifiedAt(const Timestamp& t) { ModifiedAt = t.TruncatedToMillis().InLocalZone(); }
  // True when ModifiedAt and t fall in the same millisecond of the Unix epoch.
  bool IsSameModifiedAt(const Timestamp& t) const {
    return ModifiedAt.UnixMillis() == t.UnixMillis();
  }

  friend bool operator==(const FileSystemItem&, const FileSystemItem&) = default;
};

// Decodes a stored record. A record that cannot mean anything (malformed JSON, a "commited"
// outside 0..2, a date the calendar does not have, a child entry without an id) is an error.
errorx::Result<FileSystemItem> JSONToFileSystemItem(std::string_view text);

// A stored committed state: CommitedYes 0, CommitedNo 1 or CommitedAwaitingRemoteDeletion 2;
// anything else is an error. Shared with the reader of the earlier layout.
errorx::Result<treesync::CommitedFlag> DecodeCommitedFlag(const nlohmann::json& value);

}  // namespace model
