/*
 * Tests for DecodeRecords. Encode lays records out in the byte layout the decoder reads, and
 * DecodeRecords runs over the result with a FakeSink that records each event, report and rename.
 * The tests then compare those against the expected lists. Each case starts from a fresh DirWatch,
 * except the split-rename test, which reuses one watch across two calls to show that
 * pending-rename state carries over between reads.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "x/windowsx/watcher.h"
#include "x/windowsx/watcher_internal.h"

namespace windowsx::detail {
namespace {

// One change record before encoding; Encode writes each UTF-16 unit of the name as two
// little-endian bytes.
struct Record {
  std::uint32_t action;
  std::u16string name;
};

// Little-endian, matching the decoder's ReadU32; out must already hold at least at + 4 bytes.
void PutU32(std::vector<unsigned char>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Lays records out as the system does: each starts on a 4-byte boundary, the last has a
// next-entry offset of 0.
std::vector<unsigned char> Encode(const std::vector<Record>& records) {
  std::vector<unsigned char> out;
  std::size_t previous = 0;
  for (std::size_t r = 0; r < records.size(); ++r) {
    const std::size_t at = out.size();
    // Each record is first written with a next-entry offset of 0 and patched once the following
    // record's start is known, so the last one keeps 0. Example: records "a" then "b" each take 12
    // + 2 = 14 bytes, padded to 16, so the first record's offset becomes 16.
    if (r > 0) PutU32(out, previous, static_cast<std::uint32_t>(at - previous));
    out.resize(at + 12 + records[r].name.size() * 2);
    PutU32(out, at, 0);
    PutU32(out, at + 4, records[r].action);
    PutU32(out, at + 8, static_cast<std::uint32_t>(records[r].name.size() * 2));
    for (std::size_t i = 0; i < records[r].name.size(); ++i) {
      out[at + 12 + 2 * i] = static_cast<unsigned char>(records[r].name[i] & 0xFF);
      out[at + 12 + 2 * i + 1] = static_cast<unsigned char>(records[r].name[i] >> 8);
    }
    // Pads with zero bytes to a multiple of 4; the pad lies past the name length, so the decoder
    // never reads it as name.
    out.resize((out.size() + 3) / 4 * 4);
    previous = at;
  }
  return out;
}

// Deliver accepts a zero mask without recording it, because the decoder delivers masked bits that
// are often zero. Once closeAfter events have been recorded, Deliver returns false, which makes
// DecodeRecords stop.
class FakeSink final : public RecordSink {
 public:
  bool Deliver(const std::string& name, std::uint64_t mask) override {
    if (mask == 0) return true;
    if (closeAfter >= 0 && static_cast<int>(events.size()) >= closeAfter) return false;
    events.push_back(FSEvent{name, OpOf(mask)});
    return true;
  }
  void Report(errorx::Error err) override { reports.push_back(err.Message()); }
  void Renamed(const std::string& from, const std::string& to) override {
    renames.push_back(from + " -> " + to);
  }

  int closeAfter = -1;  // deliveries accepted before a close request cuts them short
  std::vector<FSEvent> events;
  std::vector<std::string> reports;
  std::vector<std::string> renames;
};

// Must match the decoder's text exactly, since reports are compared as strings.
constexpr const char* kMalformed =
    "Windows system assumed buffer larger than it is, events have likely been missed.";

// WholeDir has a folder-wide mask and no per-name entries. SingleFile has a zero folder mask and
// one entry for f.txt, so only records naming f.txt (or its later name) yield events.
DirWatch WholeDir() {
  return DirWatch{"C:\\w", kAllEvents, {}, {}, false};
}
DirWatch SingleFile() {
  return DirWatch{"C:\\w", 0, {{"f.txt", kAllEvents}}, {}, false};
}

// In SingleFileRenamedFollowsTheNewName, the old-name record yields nothing. The new-name record
// moves f.txt's entry to g.txt and sets kMoveSelf, so the Rename event is delivered for the old
// path. The later modify then matches g.txt.
TEST(DecodeRecordsTest, Cases) {
  struct Case {
    const char* name;
    DirWatch watch;
    std::vector<Record> records;
    std::vector<FSEvent> events;
    std::vector<std::string> renames;
  };
  const std::vector<Case> cases = {
      {"WholeDirAddRemoveModify",
       WholeDir(),
       {{kActionAdded, u"a.txt"}, {kActionModified, u"a.txt"}, {kActionRemoved, u"a.txt"}},
       {{"C:\\w\\a.txt", Create}, {"C:\\w\\a.txt", Write}, {"C:\\w\\a.txt", Remove}},
       {}},
      {"WholeDirRenameGivesRenameOldThenCreateNew",
       WholeDir(),
       {{kActionRenamedOld, u"a.txt"}, {kActionRenamedNew, u"b.txt"}},
       {{"C:\\w\\a.txt", Rename}, {"C:\\w\\b.txt", Create}},
       {"C:\\w\\a.txt -> C:\\w\\b.txt"}},
      {"NamesDeepInTheTreeAreJoined",
       WholeDir(),
       {{kActionAdded, u"sub\\deeper\\x.txt"}},
       {{"C:\\w\\sub\\deeper\\x.txt", Create}},
       {}},
      {"NonAsciiAndSurrogatePairNames",
       WholeDir(),
       {{kActionAdded, u"\u00e9t\u00e9 \U0001F600.txt"}},
       {{"C:\\w\\\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80.txt", Create}},
       {}},
      {"SingleFileIgnoresItsNeighbours",
       SingleFile(),
       {{kActionAdded, u"other.txt"}, {kActionModified, u"other.txt"}, {kActionModified, u"f.txt"}},
       {{"C:\\w\\f.txt", Write}},
       {}},
      {"SingleFileRemovedGivesRemove",
       SingleFile(),
       {{kActionRemoved, u"f.txt"}, {kActionModified, u"f.txt"}},  // the entry is gone after
       {{"C:\\w\\f.txt", Remove}},
       {}},
      {"SingleFileRenamedFollowsTheNewName",
       SingleFile(),
       {{kActionRenamedOld, u"f.txt"}, {kActionRenamedNew, u"g.txt"}, {kActionModified, u"g.txt"}},
       {{"C:\\w\\f.txt", Rename}, {"C:\\w\\g.txt", Write}},
       {"C:\\w\\f.txt -> C:\\w\\g.txt"}},
      {"UnknownActionIsPassedOver",
       WholeDir(),
       {{9, u"x"}, {kActionAdded, u"y"}},
       {{"C:\\w\\y", Create}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirWatch watch = c.watch;
    FakeSink sink;
    const auto buf = Encode(c.records);
    DecodeRecords(buf, buf.size(), watch, sink);
    EXPECT_EQ(sink.events, c.events);
    EXPECT_EQ(sink.renames, c.renames);
    // The streamed front() is only evaluated when the expectation fails, that is, when reports is
    // non-empty.
    EXPECT_TRUE(sink.reports.empty()) << sink.reports.front();
  }
}

// two is 32 bytes: records at offsets 0 and 16, with the first record's next set to 16. Cutting n
// to 26 leaves the second header (16 to 28) incomplete, so "a" is delivered before the report. A
// count of 8 fails before any header is read.
TEST(DecodeRecordsTest, FaultyBuffersAreReported) {
  const auto two = Encode({{kActionAdded, u"a"}, {kActionAdded, u"b"}});
  struct Case {
    const char* name;
    std::vector<unsigned char> buf;
    std::size_t n;
    std::vector<FSEvent> events;  // what comes before the report
    std::string report;
  };
  // Both helpers patch the first record's header on a copy: bytes 8 to 11 hold the name length,
  // and bytes 0 to 3 hold the next-entry offset.
  auto withNameLength = [](std::vector<unsigned char> b, std::uint32_t len) {
    PutU32(b, 8, len);
    return b;
  };
  auto withNext = [](std::vector<unsigned char> b, std::uint32_t next) {
    PutU32(b, 0, next);
    return b;
  };
  // A name length of 1 << 30 exceeds the 20 bytes left after the first header; a length of 1 is
  // odd. Both are rejected before any event.
  const std::vector<Case> cases = {
      {"ZeroBytesIsTheSystemsOverflow", two, 0, {}, "short read in readEvents()"},
      {"NextOffsetPastTheCount",
       withNext(two, 4096),
       two.size(),
       {{"C:\\w\\a", Create}},
       kMalformed},
      {"CountCutsTheSecondRecord", two, two.size() - 6, {{"C:\\w\\a", Create}}, kMalformed},
      {"NameLongerThanTheBuffer", withNameLength(two, 1u << 30), two.size(), {}, kMalformed},
      {"NameOfOddLength", withNameLength(two, 1), two.size(), {}, kMalformed},
      {"CountBelowOneHeader", two, 8, {}, kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirWatch watch = WholeDir();
    FakeSink sink;
    DecodeRecords(c.buf, c.n, watch, sink);
    EXPECT_EQ(sink.events, c.events);
    EXPECT_EQ(sink.reports, std::vector<std::string>{c.report});
  }
}

// Records that would reach outside the watched folder, or move the watched folder itself, are
// passed over with the malformed-buffer report; the records around them still count.
TEST(DecodeRecordsTest, RecordsOutsideTheWatchAreIgnored) {
  struct Case {
    const char* name;
    std::vector<Record> records;
    std::vector<FSEvent> events;
    std::vector<std::string> renames;
    std::size_t reports;
  };
  // In SecondNewNameForOneOldName, pairing "b" clears renamePending, so "c" is an orphan. In
  // NewNameOutsideTheWatch, "x" has already produced its Rename event, but Renamed is never called
  // because "..\y" is rejected.
  const std::vector<Case> cases = {
      {"NewNameWithoutOldName",
       {{kActionRenamedNew, u"b.txt"}, {kActionAdded, u"c"}},
       {{"C:\\w\\c", Create}},
       {},
       1},
      {"SecondNewNameForOneOldName",
       {{kActionRenamedOld, u"a"}, {kActionRenamedNew, u"b"}, {kActionRenamedNew, u"c"}},
       {{"C:\\w\\a", Rename}, {"C:\\w\\b", Create}},
       {"C:\\w\\a -> C:\\w\\b"},
       1},
      {"DotDotName",
       {{kActionAdded, u"..\\evil.txt"}, {kActionAdded, u"ok"}},
       {{"C:\\w\\ok", Create}},
       {},
       1},
      {"DotDotDeepInTheName", {{kActionModified, u"sub\\..\\..\\x"}}, {}, {}, 1},
      {"DotDotWithSlashes", {{kActionRemoved, u"a/../../x"}}, {}, {}, 1},
      {"NameOfTheWatchItself", {{kActionModified, u"sub\\.."}, {kActionAdded, u"."}}, {}, {}, 2},
      {"EmptyName", {{kActionAdded, u""}}, {}, {}, 1},
      // The old name is dropped, so its new name has nothing to pair with either.
      {"OldNameOutsideTheWatch",
       {{kActionRenamedOld, u"..\\x"}, {kActionRenamedNew, u"y"}},
       {},
       {},
       2},
      {"NewNameOutsideTheWatch",
       {{kActionRenamedOld, u"x"}, {kActionRenamedNew, u"..\\y"}, {kActionAdded, u"z"}},
       {{"C:\\w\\x", Rename}, {"C:\\w\\z", Create}},
       {},
       1},
      {"DotElementsStayInside",
       {{kActionAdded, u".\\sub\\.\\x"}},
       {{"C:\\w\\sub\\x", Create}},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirWatch watch = WholeDir();
    FakeSink sink;
    const auto buf = Encode(c.records);
    DecodeRecords(buf, buf.size(), watch, sink);
    EXPECT_EQ(sink.events, c.events);
    EXPECT_EQ(sink.renames, c.renames);
    EXPECT_EQ(sink.reports, std::vector<std::string>(c.reports, kMalformed));
    // Rejected records must never alter the watched path.
    EXPECT_EQ(watch.path, "C:\\w");
  }
}

// The system may end one read between the old and the new name of a rename.
TEST(DecodeRecordsTest, RenameSplitOverTwoReads) {
  DirWatch watch = WholeDir();
  FakeSink sink;
  const auto first = Encode({{kActionRenamedOld, u"a"}});
  const auto second = Encode({{kActionRenamedNew, u"b"}});
  DecodeRecords(first, first.size(), watch, sink);
  // Only the rename and renamePending fields kept in watch let the second call pair "b" with "a".
  DecodeRecords(second, second.size(), watch, sink);
  EXPECT_EQ(sink.events, (std::vector<FSEvent>{{"C:\\w\\a", Rename}, {"C:\\w\\b", Create}}));
  EXPECT_EQ(sink.renames, std::vector<std::string>{"C:\\w\\a -> C:\\w\\b"});
  EXPECT_TRUE(sink.reports.empty());
}

TEST(DecodeRecordsTest, CloseRequestStopsDecoding) {
  const auto buf = Encode({{kActionAdded, u"a"}, {kActionAdded, u"b"}, {kActionAdded, u"c"}});
  DirWatch watch = WholeDir();
  FakeSink sink;
  // The second Deliver for "b" returns false, so DecodeRecords returns at once with no report and
  // never reaches "c".
  sink.closeAfter = 1;
  DecodeRecords(buf, buf.size(), watch, sink);
  EXPECT_EQ(sink.events, (std::vector<FSEvent>{{"C:\\w\\a", Create}}));
  EXPECT_TRUE(sink.reports.empty());
}

}  // namespace
}  // namespace windowsx::detail
