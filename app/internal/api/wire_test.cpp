/*
 * Exercises the file API client's wire helpers and the pieces around them: path cleaning and
 * escaping, Range headers, JSON payloads, multipart and wrapping upload readers, RFC 3339 times,
 * metadata decoding and folder comparison. Most tests are tables whose rows carry a name that is
 * streamed into the failure message, so a failing row is named and the loop still checks the rest.
 * The reader tests read in small chunks, then rewind and read again, to check that a second pass
 * yields the same bytes or keeps counting. Every input is a literal and nothing touches the
 * network.
 */
#include "app/internal/api/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <thread>
#include <vector>

#include "app/internal/api/multipart.h"
#include "app/internal/api/timefmt.h"

namespace api {
namespace {

// The listing of a folder item; a failure (and no children) for a file.
std::vector<FolderChild> ChildrenOf(const IFileSystemItem& item) {
  // AsFolder gives null for a file. The helper then records a failure but still returns an empty
  // list, so the caller's size checks run and report as well.
  const Folder* folder = item.AsFolder();
  if (folder == nullptr) {
    ADD_FAILURE() << "not a folder";
    return {};
  }
  return folder->Children;
}

TEST(CleanPath, NormalisesAndMapsSharedEntriesToTheirIds) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The share rows show that only the last dot is cut ("a.tar.gz" becomes "a.tar"). A name whose
  // id would be empty, "." or ".." keeps its full name, as ".cfg", "..txt" and "..." show.
  const Case cases[] = {
      {"Root", "/", "/"},
      {"Empty", "", "/"},
      {"RepeatedSlashesAndTrailing", "//home//a/", "/home/a"},
      {"DotSegments", "/home/./a/../b", "/home/b"},
      {"NeverAboveRoot", "/../../etc/x", "/etc/x"},
      {"SharedEntryBelow", "/shares/3f2a.pdf/doc.txt", "/shares/3f2a/doc.txt"},
      {"SharedEntryItself", "/shares/3f2a.pdf", "/shares/3f2a"},
      {"SharedEntryLastDotOnly", "/shares/a.tar.gz/x", "/shares/a.tar/x"},
      {"SharedEntryWithoutExtension", "/shares/3f2a/x.txt", "/shares/3f2a/x.txt"},
      {"SharedEntryAllExtension", "/shares/.cfg", "/shares/.cfg"},
      {"SharesFolderItself", "/shares", "/shares"},
      {"OtherFoldersKeepDots", "/home/a.b/c.txt", "/home/a.b/c.txt"},
      {"SharesAfterCleaning", "/home/../shares/x.pdf/y", "/shares/x/y"},
      {"ShareIdWouldBeDot", "/shares/..txt", "/shares/..txt"},
      {"ShareIdWouldBeDotDot", "/shares/.../x", "/shares/.../x"},
      {"ShareIdWouldBeDotDotWithExtension", "/shares/...pdf/x", "/shares/...pdf/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.want) << c.name;
  }
}

TEST(CleanPath, NeverHoldsADotElement) {
  // Every path of up to four elements made of these.
  const std::vector<std::string> elements = {"shares", "home", ".",   "..", "...", "..txt",
                                             "...pdf", ".x",   "a.b", "",   "x..", "..."};
  // Each round extends every path gathered so far, older ones included, so the list reaches 13^4 =
  // 28561 entries. Together they cover paths of up to four elements.
  std::vector<std::string> paths = {""};
  for (int depth = 0; depth < 4; ++depth) {
    std::vector<std::string> longer;
    for (const auto& p : paths) {
      for (const auto& e : elements) longer.push_back(p + "/" + e);
    }
    paths.insert(paths.end(), longer.begin(), longer.end());
  }
  for (const auto& p : paths) {
    std::string clean = cleanPath(p);
    ASSERT_TRUE(clean.starts_with('/')) << p;
    std::size_t pos = 1;
    // The walk runs up to clean.size() inclusive, so the element after the last slash is checked
    // too. For "/" that is the single empty element, which the next check allows only for the
    // root.
    while (pos <= clean.size()) {
      auto next = std::min(clean.find('/', pos), clean.size());
      std::string_view element(clean.data() + pos, next - pos);
      ASSERT_TRUE(element != "." && element != "..") << p << " -> " << clean;
      // An empty element would come from "//" or a trailing slash, and the cleaned form must hold
      // neither.
      ASSERT_TRUE(!element.empty() || clean == "/") << p << " -> " << clean;
      pos = next + 1;
    }
  }
}

TEST(IsAddressableShareName, RefusesIdsThatNameAFolderAbove) {
  struct Case {
    const char* name;
    std::string local;
    bool want;
  };
  // The refused names are the dot-only ones whose id would be "." or "..", or that are "." and
  // ".." themselves. "a..b.txt" shows that dots inside an id are allowed.
  const Case cases[] = {
      {"IdWithExtension", "3f2a.pdf", true},
      {"IdAlone", "77", true},
      {"AllExtension", ".cfg", true},
      {"Dot", ".", false},
      {"DotDot", "..", false},
      {"IdDotWithExtension", "..txt", false},
      {"IdDotDotWithExtension", "...txt", false},
      {"IdDotDotAlone", "...", false},
      {"DotsInsideId", "a..b.txt", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAddressableShareName(c.local), c.want) << c.name;
  }
}

TEST(EscapePath, EncodesEachSegment) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // "/" separators are kept. "?" and "%" are encoded because they would start a query or an
  // escape. UTF-8 is encoded byte by byte with uppercase hex.
  const Case cases[] = {
      {"SpaceAndHash", "/home/My File #1.txt", "/home/My%20File%20%231.txt"},
      {"KeptPunctuation", "/a/-_.~$&+:=@", "/a/-_.~$&+:=@"},
      {"QueryAndPercent", "/a?b%c", "/a%3Fb%25c"},
      {"Utf8", "/\xC3\xBC", "/%C3%BC"},
      {"QuotesAndBackslash", "/\"\\'", "/%22%5C%27"},
      {"ControlBytes", std::string("/a\r\n\0b", 6), "/a%0D%0A%00b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapePath(c.in), c.want) << c.name;
  }
}

TEST(RangeHeader, BoundedOrOpenEnded) {
  // The end is inclusive: offset 100 and length 50 give 100+50-1 = 149. A length of 1 gives the
  // one-byte range "0-0", and 0 or less leaves the end open.
  EXPECT_EQ(rangeHeader(100, 50), "bytes=100-149");
  EXPECT_EQ(rangeHeader(100, 0), "bytes=100-");
  EXPECT_EQ(rangeHeader(0, -1), "bytes=0-");
  EXPECT_EQ(rangeHeader(0, 1), "bytes=0-0");
}

TEST(Payloads, AreCompactJsonInFixedOrder) {
  // Keys keep a fixed order and modifiedAt passes through verbatim, with its fraction and offset.
  // An empty type drops the key, but an empty name is still written as "".
  EXPECT_EQ(createFilePayload("file", 12, "2024-01-02T03:04:05.5+01:00"),
            R"({"type":"file","size":12,"modifiedAt":"2024-01-02T03:04:05.5+01:00"})");
  EXPECT_EQ(createFilePayload("", 0, "2024-01-02T03:04:05Z"),
            R"({"size":0,"modifiedAt":"2024-01-02T03:04:05Z"})");
  EXPECT_EQ(deletePayload("/trash", ""), R"({"path":"/trash","name":""})");
}

TEST(FormFileHeader, AFileNameCannotEndTheQuoteOrAddAHeader) {
  // The name tries to close the quoted filename, add a second name parameter and start a new
  // header line.
  const std::string hostile = "a\"; name=\"json\r\nX-Injected: 1\\\".txt";
  std::string header = formFileHeader("file", hostile);
  EXPECT_EQ(header,
            "Content-Disposition: form-data; name=\"file\"; "
            "filename=\"a%22; name=%22json%0D%0AX-Injected: 1%5C%22.txt\"\r\n"
            "Content-Type: application/octet-stream");
  // Exactly one line break (before Content-Type) and exactly two quotes around the file name.
  EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 1);
  // Four quotes: two around the field name "file" and two around the escaped filename.
  EXPECT_EQ(std::count(header.begin(), header.end(), '"'), 4);
}

// Reads until Read returns 0. A failed read is recorded as a failure and ends the loop with what
// was read so far.
std::string ReadAllOf(httpx::Body& body, std::size_t chunk) {
  std::string out;
  std::vector<std::byte> buf(chunk);
  while (true) {
    auto n = body.Read(buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(MultipartUploader, ProducesTheExactBytesAndLengthAgainAfterRewind) {
  // The fixed boundary "B" lets the expected bytes be spelled out. The second part's header "H2"
  // is used verbatim, and its declared size of 5 matches its data.
  auto body = MultipartUploader::WithBoundary(
      {MultipartPart{formFieldHeader("json"), StringReadSeeker("{}"), std::nullopt},
       MultipartPart{"H2", StringReadSeeker("data!"), 5}},
      "B");
  ASSERT_TRUE(body);
  // Each part is "--B\r\n", header, "\r\n\r\n" and data. The parts are joined by "\r\n", and the
  // body closes with "\r\n--B--\r\n".
  const std::string want =
      "--B\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n{}"
      "\r\n--B\r\nH2\r\n\r\ndata!"
      "\r\n--B--\r\n";
  // Length() must equal the exact byte count before anything is read.
  EXPECT_EQ((*body)->Length(), want.size());
  // Small reads cross every boundary between texts and parts.
  EXPECT_EQ(ReadAllOf(**body, 3), want);
  ASSERT_TRUE((*body)->Rewind());
  EXPECT_EQ(ReadAllOf(**body, 4096), want);
  EXPECT_EQ((*body)->ContentType(), "multipart/form-data; boundary=B");
}

TEST(MultipartUploader, RandomBoundaryIs60LowerHexCharacters) {
  auto a = MultipartUploader::New({});
  auto b = MultipartUploader::New({});
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->Boundary().size(), 60U);
  EXPECT_EQ((*a)->Boundary().find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two uploaders get different boundaries, so the boundary is drawn fresh for each body rather
  // than fixed.
  EXPECT_NE((*a)->Boundary(), (*b)->Boundary());
  EXPECT_EQ((*a)->ContentType(), "multipart/form-data; boundary=" + (*a)->Boundary());
}

TEST(EtagUploader, DigestsWhatWasReadAndRestartsOnRewind) {
  EtagUploader etag(StringReadSeeker("hello"));
  std::array<std::byte, 2> buf;
  // Reads of two bytes build the digest over several reads.
  while (*etag.Read(buf) > 0) {
  }
  EXPECT_EQ(*etag.getETAG(), "5d41402abc4b2a76b9719d911017c592");
  // Rewinding to the start restarts the digest, and a second full pass gives the first pass's
  // value again.
  ASSERT_TRUE(etag.Seek(0, SEEK_SET));
  EXPECT_EQ(*etag.getETAG(), "d41d8cd98f00b204e9800998ecf8427e");  // nothing read yet
  while (*etag.Read(buf) > 0) {
  }
  EXPECT_EQ(*etag.getETAG(), "5d41402abc4b2a76b9719d911017c592");
  // A relative seek is refused even to a position inside the data.
  auto refused = etag.Seek(3, SEEK_CUR);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unsupported seek");
}

TEST(ProgressUploader, DeliversTheFinalTotalOffTheReadingThread) {
  std::mutex mu;
  std::vector<std::uint64_t> seen;
  std::vector<std::thread::id> threads;
  {
    // The callback locks because it runs on a thread other than the test's, as the final loop
    // checks.
    ProgressUploader progress(StringReadSeeker(std::string(1000, 'x')), [&](std::uint64_t total) {
      std::lock_guard lock(mu);
      seen.push_back(total);
      threads.push_back(std::this_thread::get_id());
    });
    std::array<std::byte, 300> buf;
    // Reads of 300 bytes take four reads per pass of 1000 bytes.
    while (*progress.Read(buf) > 0) {
    }
    ASSERT_TRUE(progress.Seek(0, SEEK_SET));
    while (*progress.Read(buf) > 0) {
    }
  }
  // The inner scope ends the uploader before these checks, and by then the final total must
  // already have been delivered.
  ASSERT_FALSE(seen.empty());
  // A rewind keeps counting: two passes over 1000 bytes.
  EXPECT_EQ(seen.back(), 2000U);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  for (auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(Rfc3339, ParsesOffsetsAndFractions) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t unixNanos;
  };
  const Case cases[] = {
      {"Utc", "2024-03-01T12:00:00Z", 1709294400000000000},
      {"Fraction", "2024-03-01T12:00:00.123456789Z", 1709294400123456789},
      {"PositiveOffset", "2024-03-01T13:30:00+01:30", 1709294400000000000},
      {"NegativeOffset", "2024-03-01T07:00:00-05:00", 1709294400000000000},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.name;
    // Seconds times 10^9 plus nanos. For these instants the product, about 1.7e18, fits in int64.
    EXPECT_EQ(t->seconds.time_since_epoch().count() * 1000000000 + t->nanos, c.unixNanos) << c.name;
  }
  // Refused: no time, month 13, no zone, an empty fraction and trailing text.
  for (const char* bad : {"", "2024-03-01", "2024-13-01T00:00:00Z", "2024-03-01T12:00:00",
                          "2024-03-01T12:00:00.Z", "2024-03-01T12:00:00Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  auto t = Nanos(std::chrono::nanoseconds(1709294400500000000));
  // A zero fraction is omitted and trailing zeros are trimmed. The second argument is the offset
  // in seconds: 3600 moves the clock an hour ahead and prints "+01:00".
  EXPECT_EQ(FormatRFC3339(t, 0), "2024-03-01T12:00:00.5Z");
  EXPECT_EQ(FormatRFC3339(t, 3600), "2024-03-01T13:00:00.5+01:00");
  EXPECT_EQ(FormatRFC3339(t - std::chrono::milliseconds(500), -3600), "2024-03-01T11:00:00-01:00");
}

// These instants lie beyond about 292 years either side of 1970, outside an int64 nanosecond
// count. Seconds and nanos are therefore held apart, and each case must round-trip exactly.
TEST(Rfc3339, KeepsTimesOfEveryFourDigitYear) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    std::string text;
    sys_days day;
    nanoseconds sinceMidnight;
  };
  const Case cases[] = {
      {"FirstDayOfYearOne", "0001-01-01T00:00:00Z", sys_days(year(1) / 1 / 1), 0ns},
      {"YearZero", "0000-03-01T00:00:00Z", sys_days(year(0) / 3 / 1), 0ns},
      {"BeforeNanosecondCounts", "1600-02-29T12:00:00.5Z", sys_days(year(1600) / 2 / 29),
       12h + 500ms},
      {"AfterNanosecondCounts", "2300-07-01T01:02:03.000000007Z", sys_days(year(2300) / 7 / 1),
       1h + 2min + 3s + 7ns},
      {"LastNanosecond", "9999-12-31T23:59:59.999999999Z", sys_days(year(9999) / 12 / 31),
       24h - 1ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << t.error().Message();
    // seconds holds the whole seconds, and nanos the remainder below one second.
    EXPECT_EQ(t->seconds, c.day + floor<seconds>(c.sinceMidnight));
    EXPECT_EQ(t->nanos, (c.sinceMidnight - floor<seconds>(c.sinceMidnight)).count());
    EXPECT_EQ(FormatRFC3339(*t), c.text);
    EXPECT_EQ(t->ToMillis(), c.day + floor<milliseconds>(c.sinceMidnight));
    // Going through milliseconds and back with Instant::FromMillis must format the same as the
    // millisecond value itself.
    EXPECT_EQ(FormatRFC3339(t->ToMillis()), FormatRFC3339(Instant::FromMillis(t->ToMillis())));
  }
  // An offset that carries the instant out of years 0 to 9999 cannot be written back: refused.
  for (const char* outside : {"0000-01-01T00:30:00+01:00", "9999-12-31T23:30:00-01:00"}) {
    EXPECT_FALSE(ParseRFC3339(outside)) << outside;
  }
}

TEST(DecodeMetadata, TimesOutsideNanosecondRangeAreKeptExactly) {
  // Times here keep millisecond precision, so ".25" becomes 250 ms and ".999" becomes 24h minus 1
  // ms, even far outside the nanosecond range.
  auto item = decodeMetadata(R"({"type":"folder","createdAt":"0001-01-01T00:00:00Z",)"
                             R"("syncLastModified":"3000-01-01T00:00:00.25Z","children":[)"
                             R"({"name":"a","type":"file","createdAt":"9999-12-31T23:59:59.999Z",)"
                             R"("modifiedAt":"1000-06-01T00:00:00Z"}]})",
                             "/home");
  ASSERT_TRUE(item) << item.error().Message();
  const Folder* f = item->AsFolder();
  ASSERT_NE(f, nullptr);
  using namespace std::chrono;
  EXPECT_EQ(f->CreatedAt, Time(sys_days(year(1) / 1 / 1)));
  EXPECT_EQ(f->SyncLastModified, Time(sys_days(year(3000) / 1 / 1)) + 250ms);
  ASSERT_EQ(f->Children.size(), 1U);
  EXPECT_EQ(f->Children[0].CreatedAt, Time(sys_days(year(9999) / 12 / 31)) + 24h - 1ms);
  EXPECT_EQ(f->Children[0].ModifiedAt, Time(sys_days(year(1000) / 6 / 1)));
  EXPECT_EQ(FormatRFC3339(f->Children[0].CreatedAt), "9999-12-31T23:59:59.999Z");
}

TEST(DecodeMetadata, ReadsFilesAndFolders) {
  // Unknown members are ignored, and a missing modifiedAt stays empty. The sync stamp's count is
  // in milliseconds: 12:00:01.5 gives a value ending in 1500.
  auto file = decodeMetadata(
      R"({"name":"a.txt","owner":"me","type":"file","createdAt":"2024-03-01T12:00:00Z",
          "syncLastModified":"2024-03-01T12:00:01.5Z","shared":true,"unknown":[1,2]})",
      "/home/a.txt");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->GetType(), "file");
  EXPECT_EQ(file->AsFolder(), nullptr);
  EXPECT_EQ(file->Base().Name, "a.txt");
  EXPECT_TRUE(file->Base().Shared);
  EXPECT_FALSE(file->Base().ModifiedAt.has_value());
  EXPECT_EQ(file->GetSyncLastModified().time_since_epoch().count(), 1709294401500);

  auto folder = decodeMetadata(
      R"({"name":"home","type":"folder","children":[
          {"name":"x.pdf","type":"file","size":7,"etag":"e","id":"3f2a","deletedAt":null},
          {"name":"d","type":"folder"}]})",
      "/home");
  ASSERT_TRUE(folder) << folder.error().Message();
  ASSERT_NE(folder->AsFolder(), nullptr);
  const auto& children = ChildrenOf(*folder);
  ASSERT_EQ(children.size(), 2U);
  EXPECT_EQ(children[0].Size, 7U);
  EXPECT_EQ(children[0].ID, "3f2a");
  EXPECT_FALSE(children[0].DeletedAt.has_value());
  EXPECT_FALSE(children[1].Etag.has_value());
}

TEST(DecodeMetadata, FoldersInsideTheTrashComeWithoutChildren) {
  const char* body = R"({"name":"f","type":"folder","children":[{"name":"x","type":"file"}]})";
  // Only items below "/trash" lose their children. "/trash" itself and "/trashcan", which merely
  // shares the prefix, keep them.
  EXPECT_EQ(ChildrenOf(*decodeMetadata(body, "/trash")).size(), 1U);
  EXPECT_EQ(ChildrenOf(*decodeMetadata(body, "/trash/f")).size(), 0U);
  EXPECT_EQ(ChildrenOf(*decodeMetadata(body, "/trashcan")).size(), 1U);
}

TEST(DecodeMetadata, ReportsMalformedAnswers) {
  struct Case {
    const char* name;
    std::string body;
  };
  // Refused: bodies that are not JSON objects, a type that is missing, null or not a string,
  // members of the wrong JSON type, bad times, malformed children and a negative size.
  const Case cases[] = {
      {"NotJson", "{"},
      {"NotAnObject", "[]"},
      {"TypeMissing", R"({"name":"a"})"},
      {"TypeNotString", R"({"name":"a","type":1})"},
      {"TypeNull", R"({"name":"a","type":null})"},
      {"WrongMemberType", R"({"name":5,"type":"file"})"},
      {"BadTime", R"({"type":"file","createdAt":"yesterday"})"},
      {"ChildrenNotArray", R"({"type":"folder","children":{}})"},
      {"ChildNotObject", R"({"type":"folder","children":[1]})"},
      {"NegativeSize", R"({"type":"folder","children":[{"name":"a","size":-1}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decodeMetadata(c.body, "/home")) << c.name;
  }
}

TEST(FolderChild, LocalNameOfItemsAddressedById) {
  struct Case {
    const char* name;
    FolderChild child;
    std::string want;
  };
  // With an ID, the local name is the ID plus Name's last extension, so "a.tar.gz" with ID "9"
  // gives "9.gz". Without an extension it is the ID alone. This is the name that cleanPath maps
  // back below "/shares".
  const Case cases[] = {
      {"NoId", {.Name = "doc.pdf"}, "doc.pdf"},
      {"IdWithExtension", {.Name = "doc.pdf", .ID = "3f2a"}, "3f2a.pdf"},
      {"IdLastExtension", {.Name = "a.tar.gz", .ID = "9"}, "9.gz"},
      {"IdNoExtension", {.Name = "folder", .ID = "77"}, "77"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.child.GetLocalName(), c.want) << c.name;
  }
}

TEST(Folder, IsChangedComparesEverythingButChildTimes) {
  Folder base;
  base.Name = "home";
  base.Type = "folder";
  base.ModifiedAt = Time(std::chrono::milliseconds(1000));
  base.Children = {FolderChild{.Name = "a", .Type = "file", .Size = 1, .Etag = "e1"}};
  struct Case {
    const char* name;
    std::function<void(Folder&)> change;
    bool changed;
  };
  // Child times and SyncLastModified are ignored. An etag that goes from set to unset counts as a
  // change, and so does DeletedAt becoming present.
  const Case cases[] = {
      {"Same", [](Folder&) {}, false},
      {"ChildTimes",
       [](Folder& f) { f.Children[0].ModifiedAt = Time(std::chrono::milliseconds(5)); }, false},
      {"ChildEtag", [](Folder& f) { f.Children[0].Etag = "e2"; }, true},
      {"ChildEtagGone", [](Folder& f) { f.Children[0].Etag.reset(); }, true},
      {"ChildSize", [](Folder& f) { f.Children[0].Size = 2; }, true},
      {"ChildId", [](Folder& f) { f.Children[0].ID = "x"; }, true},
      {"ChildAdded", [](Folder& f) { f.Children.push_back({.Name = "b"}); }, true},
      {"ModifiedTime", [](Folder& f) { f.ModifiedAt = Time(std::chrono::milliseconds(2000)); },
       true},
      {"DeletedPresence", [](Folder& f) { f.DeletedAt = Time{}; }, true},
      {"ReadOnly", [](Folder& f) { f.ReadOnly = true; }, true},
      {"SyncStampIgnored",
       [](Folder& f) { f.SyncLastModified = Time(std::chrono::milliseconds(9)); }, false},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh copy, so the changes do not add up across rows.
    Folder other = base;
    c.change(other);
    EXPECT_EQ(base.IsChanged(other), c.changed) << c.name;
  }
}

}  // namespace
}  // namespace api
