/*
 * Tests the item record with gtest: the exact encoded bytes, round trips through
 * JSONToFileSystemItem, refusal of malformed or meaningless records, UUID text and keys, and
 * millisecond comparison of modification times in a fixed local zone. Tables of cases run under
 * SCOPED_TRACE so a failure names its case. The zone test changes the process TZ and sets it back
 * at its end.
 */
#include "app/internal/db/model/model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace model {
namespace {

using treesync::CommitedFlag;

// Only for literals known to be valid; the result is not checked here.
UUID uuid(std::string_view text) {
  return UUID::Parse(text).value();
}

TEST(ModelTest, EncodesTheExactStoredJSON) {
  FileSystemItem item;
  item.ID = uuid("0a1b2c3d-4e5f-4061-8798-a9bacbdcedfe");
  item.Dir = true;
  item.Name = "dossier \"q\"\n";
  // 1700000000 is 2023-11-14T22:13:20Z; offset 3600 shows it as 23:13:20+01:00, and 120000000 ns
  // prints as .12.
  item.ModifiedAt = Timestamp::FromUnix(1'700'000'000, 120'000'000, 3600);
  // The largest uint64, to show size is written without narrowing.
  item.Size = 18446744073709551615ULL;
  item.Etag = "e1";
  item.Commited = CommitedFlag::CommitedAwaitingRemoteDeletion;
  // b is inserted before a, yet the expected text lists a first.
  item.Children["b"] = {uuid("00000000-0000-0000-0000-000000000002")};
  item.Children["a"] = {uuid("00000000-0000-0000-0000-000000000001")};
  EXPECT_EQ(
      item.JSONEncode(),
      R"({"id":"0a1b2c3d-4e5f-4061-8798-a9bacbdcedfe","dir":true,"name":"dossier \"q\"\n",)"
      R"("modifiedAt":"2023-11-14T23:13:20.12+01:00","size":18446744073709551615,"etag":"e1",)"
      R"("commited":2,"children":{"a":{"id":"00000000-0000-0000-0000-000000000001"},)"
      R"("b":{"id":"00000000-0000-0000-0000-000000000002"}}})");

  // A default record: nil id, the zero time, commited 0 and an empty children object.
  FileSystemItem root;
  EXPECT_EQ(
      root.JSONEncode(),
      R"({"id":"00000000-0000-0000-0000-000000000000","dir":false,"name":"",)"
      R"("modifiedAt":"0001-01-01T00:00:00Z","size":0,"etag":"","commited":0,"children":{}})");
}

TEST(ModelTest, TimesUseOnlyTheDigitsNeeded) {
  struct Case {
    const char* name;
    Timestamp t;
    const char* want;
  };
  // Each expected text is also parsed back and must equal the original; -1 s plus 500000000 ns is
  // the half second before the epoch.
  const Case cases[] = {
      {"WholeSeconds", Timestamp::FromUnix(0, 0), "1970-01-01T00:00:00Z"},
      {"Millis", Timestamp::FromUnix(1, 123'000'000), "1970-01-01T00:00:01.123Z"},
      {"Nanos", Timestamp::FromUnix(1, 1), "1970-01-01T00:00:01.000000001Z"},
      {"NegativeOffset", Timestamp::FromUnix(0, 0, -(5 * 3600 + 30 * 60)),
       "1969-12-31T18:30:00-05:30"},
      {"BeforeEpochWithFraction", Timestamp::FromUnix(-1, 500'000'000), "1969-12-31T23:59:59.5Z"},
      {"ZeroTime", Timestamp(), "0001-01-01T00:00:00Z"},
      {"LeapDay", Timestamp::FromUnix(951'782'400, 0), "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t.RFC3339(), c.want);
    // == compares offset as well as instant, so the zone must survive the round trip.
    auto back = Timestamp::ParseRFC3339(c.want);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, c.t);
  }
}

TEST(ModelTest, DecodesWhatItEncodes) {
  FileSystemItem item;
  item.ID = uuid("0a1b2c3d-4e5f-4061-8798-a9bacbdcedfe");
  // A two-byte UTF-8 character and a control byte that needs escaping must both come back
  // unchanged.
  item.Name = "caf\xc3\xa9 \x01";
  // A negative offset, and 7000000 ns, which prints as .007.
  item.ModifiedAt = Timestamp::FromUnix(1'700'000'000, 7'000'000, -7200);
  item.Size = 42;
  item.Etag = "etag";
  item.Commited = CommitedFlag::CommitedNo;
  item.Children["x"] = {uuid("00000000-0000-0000-0000-0000000000ff")};
  auto back = JSONToFileSystemItem(item.JSONEncode());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, item);

  // Records whose children were written as null decode with an empty map.
  auto nullChildren = JSONToFileSystemItem(
      R"({"id":"00000000-0000-0000-0000-000000000000","dir":true,"children":null})");
  ASSERT_TRUE(nullChildren.has_value());
  EXPECT_TRUE(nullChildren->Children.empty());
}

TEST(ModelTest, NamesThatAreNotUTF8StillMakeDecodableRecords) {
  FileSystemItem item;
  // The round trip turns each of the two invalid bytes into U+FFFD, in the name and in the child
  // key alike.
  item.Name = "bad\xff\xc3";
  item.Children["x\xfe"] = {};
  auto back = JSONToFileSystemItem(item.JSONEncode());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Name, "bad\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(back->Children.count("x\xef\xbf\xbd"), 1u);
}

TEST(ModelTest, RejectsRecordsThatDoNotDecode) {
  // Malformed JSON, non-object roots, wrong value types, out-of-range values and a time without T
  // or zone.
  const char* cases[] = {
      "",
      "not json",
      "[1,2]",
      R"({"id":"nope"})",
      R"({"id":7})",
      R"({"dir":"yes"})",
      R"({"size":-1})",
      R"({"modifiedAt":"2023-13-01T00:00:00Z"})",
      R"({"modifiedAt":"2023-01-01 00:00:00"})",
      R"({"commited":"CommitedYes"})",
      R"({"children":[1]})",
      R"({"children":{"a":{"id":"zz"}}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(JSONToFileSystemItem(text).has_value());
  }
}

TEST(ModelTest, RefusesValuesARecordCannotMean) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // Boundaries: the last valid commited value, values that would wrap or truncate, leap-day rules
  // for 1900, 2000, 2023 and 2024, and child entries with no usable id.
  const Case cases[] = {
      {"CommitedLargestKnown", R"({"commited":2})", true},
      {"CommitedUnknown", R"({"commited":3})", false},
      {"CommitedNegative", R"({"commited":-1})", false},
      {"CommitedWrapsTo0In32Bits", R"({"commited":4294967296})", false},
      {"CommitedFraction", R"({"commited":1.5})", false},
      {"LeapDay", R"({"modifiedAt":"2024-02-29T00:00:00Z"})", true},
      {"February31", R"({"modifiedAt":"2023-02-31T00:00:00Z"})", false},
      {"February29InCommonYear", R"({"modifiedAt":"2023-02-29T00:00:00Z"})", false},
      {"February29In1900", R"({"modifiedAt":"1900-02-29T00:00:00Z"})", false},
      {"February29In2000", R"({"modifiedAt":"2000-02-29T12:00:00+01:00"})", true},
      {"April31", R"({"modifiedAt":"2023-04-31T00:00:00Z"})", false},
      {"ChildWithId", R"({"children":{"a":{"id":"00000000-0000-0000-0000-000000000001"}}})", true},
      {"ChildWithoutId", R"({"children":{"a":{}}})", false},
      {"ChildIsNull", R"({"children":{"a":null}})", false},
      {"ChildIdIsNull", R"({"children":{"a":{"id":null}}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = JSONToFileSystemItem(c.text);
    EXPECT_EQ(item.has_value(), c.ok) << (item ? item->JSONEncode() : item.error().Message());
  }
  // What decodes is kept as written, not moved to another day or state.
  auto leap = JSONToFileSystemItem(R"({"modifiedAt":"2024-02-29T00:00:00Z","commited":2})");
  ASSERT_TRUE(leap.has_value());
  EXPECT_EQ(leap->ModifiedAt.RFC3339(), "2024-02-29T00:00:00Z");
  EXPECT_EQ(leap->Commited, CommitedFlag::CommitedAwaitingRemoteDeletion);
}

// Sets the time zone of this process; nullptr goes back to the system's.
void SetTimeZone(const char* tz) {
#ifdef _WIN32
  _putenv_s("TZ", tz != nullptr ? tz : "");
  // _tzset makes the C library reread TZ for later local-time calls.
  _tzset();
#else
  // nullptr removes TZ so the system's own zone applies again.
  if (tz != nullptr) {
    setenv("TZ", tz, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
#endif
}

TEST(ModelTest, ModifiedAtIsKeptToTheMillisecondInLocalTime) {
  // The value is copied at once, since setting TZ can invalidate the pointer getenv returned; old
  // still records whether TZ existed.
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  // POSIX TZ gives the offset west of UTC, so XST-3 is UTC+3, matching +03:00 below.
  SetTimeZone("XST-3");  // three hours east of UTC, no daylight saving

  FileSystemItem item;
  item.SetModifiedAt(Timestamp::FromUnix(1'700'000'000, 123'456'789));
  // 123456789 ns truncates to .123, and 22:13:20Z shows as 01:13:20 the next day at +03:00.
  EXPECT_EQ(item.ModifiedAt.RFC3339(), "2023-11-15T01:13:20.123+03:00");

  struct Case {
    const char* name;
    Timestamp t;
    bool same;
  };
  // Comparison is by Unix milliseconds, so the other zone is ignored and so are digits below the
  // millisecond.
  const Case cases[] = {
      {"SameMillisOtherZone", Timestamp::FromUnix(1'700'000'000, 123'999'999, -3600), true},
      {"NextMillis", Timestamp::FromUnix(1'700'000'000, 124'000'000), false},
      {"PreviousMillis", Timestamp::FromUnix(1'700'000'000, 122'999'999), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(item.IsSameModifiedAt(c.t), c.same);
  }

  // Reached even after a failed EXPECT, since EXPECT does not leave the test.
  SetTimeZone(old != nullptr ? saved.c_str() : nullptr);
}

TEST(ModelTest, UUIDTextAndKeys) {
  // Upper-case input parses and prints back lower-case.
  auto id = UUID::Parse("0A1B2C3D-4E5F-4061-8798-A9BACBDCEDFE");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->String(), "0a1b2c3d-4e5f-4061-8798-a9bacbdcedfe");
  EXPECT_EQ(UUID::FromKey(id->Key()).value(), *id);
  EXPECT_EQ(UUID().Key(), std::string(16, '\0'));
  // A 0 in place of the first hyphen keeps length 36 but must fail.
  EXPECT_FALSE(UUID::Parse("0a1b2c3d04e5f-4061-8798-a9bacbdcedfe").has_value());
  EXPECT_FALSE(UUID::FromKey("/").has_value());
  auto fresh = UUID::New();
  ASSERT_TRUE(fresh.has_value());
  // The version is the high nibble of byte 6.
  EXPECT_EQ(fresh->bytes[6] >> 4, 4);  // version 4
  EXPECT_NE(*fresh, UUID::New().value());
}

}  // namespace
}  // namespace model
