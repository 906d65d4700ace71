// The Linux placeholder layer as a contract: what the synchronisation code relies on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "x/chanx/chanx.h"
#include "x/clockx/clockx.h"
#include "x/logx/logx.h"
#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/cfapi/codec.h"
#include "x/windowsx/cfapi/fetch_clock.h"
#include "x/windowsx/cfapi/layer_linux.h"
#include "x/windowsx/cfapi/layer_test_fixture_linux.h"
#include "x/windowsx/cfapi/rename_linux.h"

namespace cfapi {
namespace {

using namespace testing_linux;

using linux_layer::Range;
using linux_layer::RangeSet;

// The cases show that ranges are half-open, [begin, end). In "Adjacent_Merges", [0, 10) and [20,
// 30) each touch the added [10, 20) only at an excluded end, yet all three still coalesce into [0,
// 30). In "Overlapping_Spans", [3, 13) overlaps [0, 5), swallows [8, 9) and overlaps [12, 15),
// giving one [0, 15).
TEST(RangeSetTest, AddRemoveAndMissingKeepRangesSortedAndMerged) {
  const struct {
    const char* name;
    RangeSet start;
    Range add;
    RangeSet afterAdd;
  } adds[] = {
      {"IntoEmpty", {}, {10, 20}, {{10, 20}}},
      {"Disjoint_Before", {{30, 40}}, {10, 20}, {{10, 20}, {30, 40}}},
      {"Adjacent_Merges", {{0, 10}, {20, 30}}, {10, 20}, {{0, 30}}},
      {"Overlapping_Spans", {{0, 5}, {8, 9}, {12, 15}}, {3, 13}, {{0, 15}}},
      {"Empty_Ignored", {{0, 5}}, {7, 7}, {{0, 5}}},
  };
  for (const auto& c : adds) {
    // Each case works on its own copy, so the const table stays as written and no case sees an
    // earlier case's result.
    RangeSet s = c.start;
    linux_layer::AddRange(s, c.add);
    EXPECT_EQ(s, c.afterAdd) << c.name;
  }
  // Removal trims or splits ranges. In "AcrossTwo", taking [5, 25) out of [0, 10) and [20, 30)
  // keeps [0, 5) and [25, 30). In "Outside", [10, 20) meets [0, 10) only at its excluded end, so
  // nothing is removed. INT64_MAX stands for a range open to the end.
  const struct {
    const char* name;
    RangeSet start;
    Range remove;
    RangeSet after;
  } removes[] = {
      {"Middle_Splits", {{0, 30}}, {10, 20}, {{0, 10}, {20, 30}}},
      {"AcrossTwo", {{0, 10}, {20, 30}}, {5, 25}, {{0, 5}, {25, 30}}},
      {"Whole", {{0, 10}}, {0, INT64_MAX}, {}},
      {"Outside", {{0, 10}}, {10, 20}, {{0, 10}}},
  };
  for (const auto& c : removes) {
    RangeSet s = c.start;
    linux_layer::RemoveRange(s, c.remove);
    EXPECT_EQ(s, c.after) << c.name;
  }
  // Missing returns the parts of the asked range that the set does not hold. For [0, 50) against
  // [10, 20) and [30, 40), that is the three gaps around and between them. A range lying wholly
  // inside one held range yields an empty set.
  const RangeSet have = {{10, 20}, {30, 40}};
  EXPECT_EQ(linux_layer::Missing(have, {0, 50}), (RangeSet{{0, 10}, {20, 30}, {40, 50}}));
  EXPECT_EQ(linux_layer::Missing(have, {12, 18}), RangeSet{});
  EXPECT_EQ(linux_layer::Missing(have, {15, 35}), (RangeSet{{20, 30}}));
  // CoveredBytes counts the held bytes below the given limit. [10, 20) gives 10, and [30, 40)
  // clipped at 35 gives 5, so the total is 15.
  EXPECT_EQ(linux_layer::CoveredBytes(have, 35), 15);
}

TEST(StateCodingTest, RoundTripsAndRefusesMalformedRecords) {
  linux_layer::PlaceholderState s;
  s.pin = CfPinStatePinned;
  s.inSync = CfInSyncStateInSync;
  s.flags = linux_layer::kStateAlwaysFull;
  s.identity = {1, 2, 3};
  s.onDisk = {{0, 4096}, {8192, 9000}};
  // The second argument selects whether the identity is written into the record or kept aside.
  // Here it is written inline, so the decoded identity can be compared byte for byte.
  const std::string raw = linux_layer::EncodeState(s, false);
  // The two out-pointers report whether the identity was kept aside and its length. Passing null
  // for both must be accepted when the caller does not need them.
  auto back = linux_layer::DecodeState(raw, nullptr, nullptr);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->pin, s.pin);
  EXPECT_EQ(back->inSync, s.inSync);
  EXPECT_EQ(back->flags, s.flags);
  EXPECT_EQ(back->identity, s.identity);
  EXPECT_EQ(back->onDisk, s.onDisk);
  // Every proper prefix, down to the empty string at cut 0, must be refused rather than read as a
  // shorter valid record. This holds the decoder to the exact length that each field announces.
  for (std::size_t cut = 0; cut < raw.size(); ++cut) {
    EXPECT_FALSE(linux_layer::DecodeState(raw.substr(0, cut), nullptr, nullptr).has_value()) << cut;
  }
  std::string wrongMagic = raw;
  // Overwriting only the leading byte must make the whole record unreadable, even though every
  // later byte is intact.
  wrongMagic[0] = 'X';
  EXPECT_FALSE(linux_layer::DecodeState(wrongMagic, nullptr, nullptr).has_value());
}

// The record as placeholders made before the compact form carry it: "KCF1", then pin, in-sync
// state, flags, identity length (u32 each, little-endian), the identity, the range count (u32)
// and each range's begin and end (i64).
std::string FirstFormRecord(const linux_layer::PlaceholderState& s, bool aside) {
  // Builds a record of the first form by hand, so that the decoder's backward compatibility is
  // tested against bytes the current encoder never produces. The lambda appends each value's raw
  // object bytes.
  std::string out = "KCF1";
  auto put = [&out](auto v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(static_cast<std::uint32_t>(s.pin));
  put(static_cast<std::uint32_t>(s.inSync));
  // When the identity is kept aside, the flag bit marks it. The length is still written on the
  // next line, but the identity bytes themselves are left out.
  put(s.flags | (aside ? linux_layer::kStateIdentityAside : 0));
  put(static_cast<std::uint32_t>(s.identity.size()));
  if (!aside) out.append(s.identity.begin(), s.identity.end());
  put(static_cast<std::uint32_t>(s.onDisk.size()));
  for (const Range& r : s.onDisk) {
    put(r.begin);
    put(r.end);
  }
  return out;
}

TEST(StateCodingTest, RecordsOfTheFirstFormAreStillRead) {
  linux_layer::PlaceholderState s;
  s.pin = CfPinStateUnpinned;
  s.inSync = CfInSyncStateInSync;
  s.flags = linux_layer::kStateAlwaysFull;
  s.identity = {'/', 'h', 'o', 'm', 'e', '/', 'a'};
  s.onDisk = {{0, 4096}, {8192, INT64_MAX}};
  for (const bool aside : {false, true}) {
    SCOPED_TRACE(aside ? "identity aside" : "identity inline");
    const std::string raw = FirstFormRecord(s, aside);
    // The out-value starts as the opposite of the expected answer, so the check below proves that
    // DecodeState actually wrote it rather than leaving it unchanged.
    bool gotAside = !aside;
    std::uint32_t idLen = 0;
    auto back = linux_layer::DecodeState(raw, &gotAside, &idLen);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->pin, s.pin);
    EXPECT_EQ(back->inSync, s.inSync);
    EXPECT_EQ(back->flags, s.flags);
    // With the identity kept aside, the record carries only its length. The decoded identity is
    // therefore empty, and the real length arrives through idLen.
    EXPECT_EQ(back->identity, aside ? Bytes{} : s.identity);
    EXPECT_EQ(back->onDisk, s.onDisk);
    EXPECT_EQ(gotAside, aside);
    EXPECT_EQ(idLen, s.identity.size());
    using linux_layer::Coverage;
    // RawStateCovers answers straight from the raw bytes, including the first form. With data on
    // disk over [0, 4096) and from 8192 onward, [100, 200) is on disk. [4000, 5000) crosses the
    // hole at 4096 and is missing.
    EXPECT_EQ(linux_layer::RawStateCovers(raw.data(), raw.size(), {100, 200}), Coverage::kOnDisk);
    EXPECT_EQ(linux_layer::RawStateCovers(raw.data(), raw.size(), {4000, 5000}),
              Coverage::kMissing);
    // Written again, the record takes the compact form and says the same.
    const std::string again = linux_layer::EncodeState(*back, aside);
    EXPECT_NE(again.substr(0, 4), "KCF1");
    auto reread = linux_layer::DecodeState(again, nullptr, nullptr);
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(reread->onDisk, s.onDisk);
    EXPECT_EQ(reread->pin, s.pin);
  }
}

// On ext4 with 256-byte inodes the inode itself holds about 60 bytes of this attribute's value;
// anything larger makes the file system give every placeholder a block of its own. The record
// of a placeholder with an ordinary path, in sync and with its data missing (one range open to
// the end), stays within that, as does a hydrated one.
TEST(StateCodingTest, RecordOfAnOrdinaryPlaceholderFitsInTheInode) {
  const std::string path = "/home/Projects 2026/reports/summary-q3.txt";  // 42 bytes
  // Both an empty file and a large one are checked. The offsets are held in the record, so a
  // larger size must not push the encoding past the 60-byte bound.
  for (const std::int64_t size : {std::int64_t{0}, std::int64_t{123456789}}) {
    linux_layer::PlaceholderState s;
    s.pin = CfPinStateInherit;
    s.inSync = CfInSyncStateInSync;
    s.identity.assign(path.begin(), path.end());
    // After CoverTail, the test expects a missing file to encode within the bound. Adding [0,
    // size) must then merge with the tail into the single range described below.
    linux_layer::CoverTail(s, size);
    EXPECT_LE(linux_layer::EncodeState(s, false).size(), 60u) << size;
    // Hydrated: one range over the whole file and on.
    linux_layer::AddRange(s.onDisk, {0, size});
    EXPECT_LE(linux_layer::EncodeState(s, false).size(), 60u) << size;
  }
}

TEST(StateCodingTest, CompactRecordsWithImpossibleRangesAreRefused) {
  // Tag, pin, in-sync, flags, identity length 0, then the ranges.
  const std::string head = std::string(1, '\x02') + '\x00' + '\x00' + '\x00' + '\x00';
  const struct {
    const char* name;
    std::string ranges;
  } cases[] = {
      {"open range before another", std::string("\x02\x00\x00\x01\x05", 5)},
      {"gap past the end of the offsets", "\x01\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x01"},
      {"bytes after the last range", std::string("\x01\x00\x05\x00", 4)},
      {"more ranges than bytes", "\x03\x01\x01"},
      // After the data on disk ([0, 5) here): a writer and the ranges it is writing.
      {"writer 0", std::string("\x01\x00\x05\x00\x01\x00\x05", 7)},
      {"writer without time", std::string("\x01\x00\x05\x07", 4)},
      {"writer without ranges", std::string("\x01\x00\x05\x07\x09\x00", 6)},
      {"range being written open to the end", std::string("\x01\x00\x05\x07\x09\x01\x05\x00", 8)},
      {"bytes after the ranges being written",
       std::string("\x01\x00\x05\x07\x09\x01\x05\x02\x00", 9)},
  };
  // Each malformed record must fail in both readers. The raw reader reports kUnknown instead of
  // guessing, so the access check falls back to a full decode path rather than trusting a broken
  // record.
  for (const auto& c : cases) {
    const std::string raw = head + c.ranges;
    EXPECT_FALSE(linux_layer::DecodeState(raw, nullptr, nullptr).has_value()) << c.name;
    EXPECT_EQ(linux_layer::RawStateCovers(raw.data(), raw.size(), {0, 1}),
              linux_layer::Coverage::kUnknown)
        << c.name;
  }
  // The same head with one range [3, 8) is sound.
  const std::string sound = head + std::string("\x01\x03\x05", 3);
  // The control case shares the malformed records' head, so the refusals above come from the range
  // bytes alone and not from the head.
  auto s = linux_layer::DecodeState(sound, nullptr, nullptr);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->onDisk, (RangeSet{{3, 8}}));
}

// The ranges the layer is writing and has not recorded are kept with their writer, and never
// count as data on disk (the access guardian denies them once the writer is gone).
TEST(StateCodingTest, RangesBeingWrittenAreKeptButNeverOnDisk) {
  // The ranges being written overlap the hole between the data on disk, so the coverage checks
  // below can show that they are never counted as present.
  linux_layer::PlaceholderState s;
  s.inSync = CfInSyncStateInSync;
  s.identity = {'/', 'a'};
  s.onDisk = {{0, 4096}, {1 << 20, INT64_MAX}};
  s.writer = 0xdeadbeef;
  s.writingTime = 0x12345678;
  s.writing = {{4096, 131072}, {524288, 655360}};
  const std::string raw = linux_layer::EncodeState(s, false);
  auto back = linux_layer::DecodeState(raw, nullptr, nullptr);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->onDisk, s.onDisk);
  EXPECT_EQ(back->writer, s.writer);
  EXPECT_EQ(back->writingTime, s.writingTime);
  EXPECT_EQ(back->writing, s.writing);
  using linux_layer::Coverage;
  // [0, 4096) is inside the data on disk and counts as present. [8192, 12288) lies wholly inside
  // the range [4096, 131072) being written, yet it reads as missing.
  EXPECT_EQ(linux_layer::RawStateCovers(raw.data(), raw.size(), {0, 4096}), Coverage::kOnDisk);
  EXPECT_EQ(linux_layer::RawStateCovers(raw.data(), raw.size(), {8192, 12288}), Coverage::kMissing);
  // Nothing being written costs nothing: the record ends after the data on disk.
  linux_layer::PlaceholderState idle = s;
  idle.writing.clear();
  const std::string idleRaw = linux_layer::EncodeState(idle, false);
  // Once nothing is being written, the writer and its time are not stored at all. Zeroing them
  // therefore leaves the encoding byte for byte the same.
  idle.writer = 0;
  idle.writingTime = 0;
  EXPECT_EQ(idleRaw, linux_layer::EncodeState(idle, false));
  auto idleBack = linux_layer::DecodeState(idleRaw, nullptr, nullptr);
  ASSERT_TRUE(idleBack.has_value());
  // The decoded writer is 0 even though the idle state encoded above still carried a non-zero
  // writer.
  EXPECT_EQ(idleBack->writer, 0u);
  EXPECT_TRUE(idleBack->writing.empty());
}

TEST(StateCodingTest, RawRecordTellsWhetherARangeIsOnDisk) {
  using linux_layer::Coverage;
  linux_layer::PlaceholderState s;
  s.identity = {'/', 'a'};
  s.onDisk = {{0, 4096}, {8192, 12288}};
  const std::string inline_ = linux_layer::EncodeState(s, false);
  const std::string aside = linux_layer::EncodeState(s, true);
  linux_layer::PlaceholderState empty;
  const std::string none = linux_layer::EncodeState(empty, false);
  struct Case {
    const char* name;
    std::string raw;
    Range want;
    Coverage coverage;
  };
  // kNotPlaceholder (no record at all) is kept apart from kUnknown (a record that cannot be read).
  // A zero-length access, as in "EmptyAccess", counts as on disk even inside the hole. An empty
  // state's record has no data, so any non-empty access is missing.
  const Case cases[] = {
      {"NoAttribute", "", {0, 10}, Coverage::kNotPlaceholder},
      {"InsideFirstRange", inline_, {100, 4096}, Coverage::kOnDisk},
      {"InsideSecondRange", inline_, {8192, 12000}, Coverage::kOnDisk},
      {"InTheHole", inline_, {4096, 8192}, Coverage::kMissing},
      {"AcrossTheHole", inline_, {0, 8193}, Coverage::kMissing},
      {"PastTheRanges", inline_, {12288, 12289}, Coverage::kMissing},
      {"EmptyAccess", inline_, {5000, 5000}, Coverage::kOnDisk},
      {"IdentityKeptAside", aside, {8192, 12288}, Coverage::kOnDisk},
      {"IdentityKeptAsideHole", aside, {4096, 4097}, Coverage::kMissing},
      {"NoDataAtAll", none, {0, 1}, Coverage::kMissing},
      {"WrongMagic", "XCF1" + inline_.substr(4), {0, 10}, Coverage::kUnknown},
      {"Truncated", inline_.substr(0, inline_.size() - 1), {0, 10}, Coverage::kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linux_layer::RawStateCovers(c.raw.data(), c.raw.size(), c.want), c.coverage)
        << c.name;
  }
}

TEST_F(LinuxLayerTest, CreatedPlaceholdersHaveSizeStateAndIdentityButNoData) {
  const struct {
    const char* name;
    std::int64_t size;
    std::size_t identity;
    bool folder;
  } cases[] = {
      {"empty.txt", 0, 0, false},         {"big.bin", 3 * kChunk + 5, 40, false},
      {"long-id.bin", 4096, 4096, false}, {"folder", 0, 0, true},
      {"folder-with-id", 0, 4096, true},
  };
  // The same fixed instant is given to every case, and the file's modification time must come back
  // as exactly those seconds.
  const TimePoint written = TimePoint(std::chrono::seconds(1704067200));
  for (const auto& c : cases) {
    Bytes id(c.identity);
    // The identity bytes follow a pattern that changes from byte to byte, so a truncated, shifted
    // or reordered identity fails the comparison. The cast wraps values above 255.
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 13 + 1);
    CfPlaceholderCreateInfos entries(1);
    entries[0].RelativeFileName = c.name;
    entries[0].FsMetadata.FileSize = c.size;
    entries[0].FsMetadata.BasicInfo.LastWriteTime = written;
    entries[0].FsMetadata.BasicInfo.FileAttributes =
        c.folder ? FileAttributeDirectory : FileAttributeNormal;
    entries[0].FileIdentity = id;
    // Folders are also made with on-demand population turned off. Every entry is marked in sync,
    // which the info check below expects.
    entries[0].Flags = CfPlaceholderCreateFlagMarkInSync |
                       (c.folder ? CfPlaceholderCreateFlagDisableOnDemandPopulation : 0);
    // Result starts at -1, so the check that it is 0 proves the call wrote a result for the entry.
    entries[0].Result = -1;
    auto res = CfCreatePlaceholders(root, entries, CfCreateFlagNone);
    ASSERT_FALSE(res.Err) << c.name << ": " << res.Err.Message();
    EXPECT_EQ(res.Processed, 1u);
    EXPECT_EQ(entries[0].Result, 0);
    const std::string path = root + "/" + c.name;
    EXPECT_EQ(fs::is_directory(path), c.folder) << c.name;
    if (!c.folder) {
      EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(path)), c.size) << c.name;
      // The file gets its size without its data. At most the block that holds the state attribute
      // may be allocated, however large the size is.
      EXPECT_LE(AllocatedBytes(path), kAttributeBlock) << c.name;
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1704067200) << c.name;
    const auto info = Info(path);
    EXPECT_EQ(info.OnDiskDataSize, 0) << c.name;
    EXPECT_EQ(info.InSyncState, CfInSyncStateInSync) << c.name;
    EXPECT_EQ(info.PinState, CfPinStateUnspecified) << c.name;
    EXPECT_EQ(info.FileIdentity, id) << c.name;
    // FileId is the inode number, and SyncRootFileId only needs to be non-zero.
    EXPECT_EQ(info.FileId, static_cast<std::int64_t>(st.st_ino)) << c.name;
    EXPECT_NE(info.SyncRootFileId, 0) << c.name;
  }
}

// A new file is linked under its name through its own descriptor where the kernel allows it,
// else through its /proc entry: both ways give the same placeholder, leave nothing else behind,
// and refuse a name already taken without touching what stands there.
TEST_F(LinuxLayerTest, NewFilesLinkedEitherWayComeOutAlike) {
  // Restores direct linking however the test ends, including an early return from a failed ASSERT,
  // so later tests run with the default.
  struct restore {
    ~restore() { linux_layer::LinkThroughDescriptor(true); }
  } restoreOnExit;
  const TimePoint written = TimePoint(std::chrono::seconds(1704067200));
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "through the descriptor" : "through /proc");
    linux_layer::LinkThroughDescriptor(direct);
    // Each linking mode gets a folder of its own, so the second pass does not meet the first
    // pass's names.
    const std::string dir = root + (direct ? "/direct" : "/proc");
    fs::create_directory(dir);
    { std::ofstream(dir + "/taken.txt") << "the user's"; }
    const struct {
      const char* name;
      std::int64_t size;
    } files[] = {{"data.bin", 3 * kChunk + 5}, {"empty.txt", 0}, {"taken.txt", 0}};
    CfPlaceholderCreateInfos entries(std::size(files));
    for (std::size_t i = 0; i < std::size(files); ++i) {
      entries[i].RelativeFileName = files[i].name;
      entries[i].FsMetadata.FileSize = files[i].size;
      entries[i].FsMetadata.BasicInfo.LastWriteTime = written;
      entries[i].FileIdentity = Bytes{static_cast<std::uint8_t>(i + 1), 2, 3};
      entries[i].Flags = CfPlaceholderCreateFlagMarkInSync;
    }
    // The call goes on past no failing entry. The first two entries are made, the third meets the
    // user's file, and that entry's error is also the call's error.
    auto res = CfCreatePlaceholders(dir, entries, CfCreateFlagNone);
    EXPECT_TRUE(ErrAlreadyExists.Is(res.Err)) << res.Err.Message();
    EXPECT_EQ(res.Processed, 2u);
    EXPECT_EQ(static_cast<std::uint32_t>(entries[2].Result), ErrAlreadyExists.Code());
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(files[i].name);
      const std::string path = dir + "/" + files[i].name;
      EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(path)), files[i].size);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_sec, 1704067200);
      // The new file has exactly one link, so no temporary name still points at it.
      EXPECT_EQ(st.st_nlink, 1u);
      const auto info = Info(path);
      EXPECT_EQ(info.FileIdentity, entries[i].FileIdentity);
      EXPECT_EQ(info.InSyncState, CfInSyncStateInSync);
      EXPECT_EQ(info.OnDiskDataSize, 0);
    }
    EXPECT_EQ(Contents(dir + "/taken.txt"), "the user's");
    std::set<std::string> names;
    // The listing must hold exactly the three names, so no temporary or half-made entry remains
    // beside them.
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"data.bin", "empty.txt", "taken.txt"}));
  }
}

TEST_F(LinuxLayerTest, CreateRefusesNamesOutsideTheBaseAndExistingItems) {
  // An existing placeholder with data missing is needed for the last name in the list and for the
  // check at the end that it is left as it was.
  Create("taken.txt", 10);
  for (const char* name : {"..", ".", "", "a/b", "../escape.txt", "taken.txt"}) {
    CfPlaceholderCreateInfos entries(2);
    // The valid name is derived from the bad one, so each pass uses a fresh name and is not
    // refused as already existing.
    entries[0].RelativeFileName = "fine-" + std::to_string(std::hash<std::string>{}(name));
    entries[1].RelativeFileName = name;
    auto res = CfCreatePlaceholders(root, entries, CfCreateFlagNone);
    ASSERT_TRUE(res.Err) << name;
    // Only the valid first entry is counted as processed. The bad second entry gets a non-zero
    // result and makes the call fail.
    EXPECT_EQ(res.Processed, 1u) << name;
    EXPECT_EQ(entries[0].Result, 0) << name;
    EXPECT_NE(entries[1].Result, 0) << name;
    EXPECT_TRUE(res.Err.Message().starts_with("Error CfCreatePlaceHolders result nt_status (0x"))
        << res.Err.Message();
  }
  // "../escape.txt" must not have created anything beside the root.
  EXPECT_FALSE(fs::exists(fs::path(root).parent_path() / "escape.txt"));
  // The refused duplicate did not turn the existing placeholder into a file with data.
  EXPECT_EQ(Info(root + "/taken.txt").OnDiskDataSize, 0);
}

TEST_F(LinuxLayerTest, OrdinaryItemsAreNotCloudFiles) {
  { std::ofstream(root + "/plain.txt") << "data"; }
  fs::create_directory(root + "/plain-folder");
  for (const std::string& path : {root + "/plain.txt", root + "/plain-folder"}) {
    // Opening a plain item for info succeeds. The refusal comes only from the placeholder calls
    // made on the handle.
    auto h = OpenFileForCfGetPlaceholderInfo(path);
    ASSERT_TRUE(h.has_value()) << path;
    auto info = CfGetPlaceholderInfo(h->Get());
    ASSERT_FALSE(info.has_value()) << path;
    EXPECT_TRUE(ErrNotACloudFile.Is(info.error()));
    EXPECT_EQ(info.error().Message(),
              "error CfGetPlaceholderInfo: nt_status (0x80070178 : not a cloud file)");
    // Every state-changing call gives the same "not a cloud file" error on a plain file or folder.
    for (auto err : {CfSetInSyncState(h->Get(), CfInSyncStateInSync, 0),
                     CfSetPinState(h->Get(), CfPinStatePinned, 0),
                     CfUpdatePlaceholders(h->Get(), nullptr, {}, {}, CfUpdateFlagClearInSync)}) {
      EXPECT_TRUE(ErrNotACloudFile.Is(err)) << err.Message();
    }
  }
  // A path that does not exist fails already at the open.
  auto missing = OpenFileForCfGetPlaceholderInfo(root + "/nothing-here");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(ErrFileNotFound.Is(missing.error()));
}

// Each entry's in-sync state read through its open folder agrees with CfGetPlaceholderInfo,
// and what is not a placeholder, a file or a folder is told apart without being followed or
// waited on.
TEST_F(LinuxLayerTest, FolderStatesReadEachEntrysInSyncState) {
  const std::string folder = Create("states", 0, {}, true);
  CfPlaceholderCreateInfos entries(3);
  // The entries are made without the in-sync flag, so their in-sync states are set separately
  // below.
  for (const auto& [i, name] :
       {std::pair{0, "synced.txt"}, {1, "changed.txt"}, {2, "synced-folder"}}) {
    entries[i].RelativeFileName = name;
    entries[i].FsMetadata.FileSize = i == 2 ? 0 : 10;
    entries[i].FsMetadata.BasicInfo.FileAttributes =
        i == 2 ? FileAttributeDirectory : FileAttributeNormal;
  }
  ASSERT_FALSE(CfCreatePlaceholders(folder, entries, CfCreateFlagNone).Err);
  for (const char* name : {"synced.txt", "synced-folder"}) {
    auto h = OpenFileForCfGetPlaceholderInfo(folder + "/" + name);
    ASSERT_TRUE(h.has_value());
    ASSERT_FALSE(CfSetInSyncState(h->Get(), CfInSyncStateInSync, 0));
  }
  {
    auto h = OpenFileForCfGetPlaceholderInfo(folder + "/changed.txt");
    ASSERT_TRUE(h.has_value());
    ASSERT_FALSE(CfSetInSyncState(h->Get(), CfInSyncStateNotInSync, 0));
  }
  { std::ofstream(folder + "/plain.txt") << "data"; }
  fs::create_symlink(folder + "/synced.txt", folder + "/link");
  ASSERT_EQ(::mkfifo((folder + "/fifo").c_str(), 0600), 0);

  // The folder is opened once, and each name is then looked up relative to it.
  auto states = FolderStates::Open(folder);
  ASSERT_TRUE(states.has_value()) << states.error().Message();
  struct Case {
    const char* name;
    std::optional<CfInSyncState> state;  // else the error
    HRESULT err{0};
  };
  // A symlink and a FIFO are refused as access denied, so they are neither followed nor opened. A
  // name that is ".." or contains a separator is refused as an invalid argument, since only a
  // single entry of this folder may be named.
  const Case cases[] = {
      {"synced.txt", CfInSyncStateInSync},
      {"synced-folder", CfInSyncStateInSync},
      {"changed.txt", CfInSyncStateNotInSync},
      {"plain.txt", std::nullopt, ErrNotACloudFile},
      {"missing", std::nullopt, ErrFileNotFound},
      {"link", std::nullopt, ErrAccessDenied},
      {"fifo", std::nullopt, ErrAccessDenied},
      {"..", std::nullopt, ErrInvalidArgument},
      {"synced-folder/../synced.txt", std::nullopt, ErrInvalidArgument},
  };
  for (const auto& c : cases) {
    auto got = states->InSyncState(c.name);
    if (c.state) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.state) << c.name;
      // Each answer must also match CfGetPlaceholderInfo on the entry's full path.
      EXPECT_EQ(*got, Info(folder + "/" + c.name).InSyncState) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(c.err.Is(got.error())) << c.name << ": " << got.error().Message();
    }
  }
  // Opening a file rather than a folder is refused as an invalid argument.
  auto notFolder = FolderStates::Open(folder + "/plain.txt");
  ASSERT_FALSE(notFolder.has_value());
  EXPECT_TRUE(ErrInvalidArgument.Is(notFolder.error())) << notFolder.error().Message();
}

// An entry opened through its open folder reads as the same entry opened by its path: the
// same placeholder information (an inheriting entry's pin state taken from the folders above)
// and size, and the same refusals. The pin state the folder passes on is read once per open
// folder.
TEST_F(LinuxLayerTest, EntriesOpenedThroughTheirFolderReadAsThroughTheirPath) {
  const std::string top = Create("top", 0, {}, true);
  const std::string mid = top + "/mid";
  {
    CfPlaceholderCreateInfos entries(1);
    entries[0].RelativeFileName = "mid";
    entries[0].FsMetadata.BasicInfo.FileAttributes = FileAttributeDirectory;
    entries[0].PinState = CfPinStateInherit;
    // "mid" inherits its pin state, so entries below it that inherit reach through it to "top".
    ASSERT_FALSE(CfCreatePlaceholders(top, entries, CfCreateFlagNone).Err);
  }
  {
    CfPlaceholderCreateInfos entries(4);
    const std::pair<const char*, CfPinState> made[] = {{"inherits.bin", CfPinStateInherit},
                                                       {"unpinned.bin", CfPinStateUnpinned},
                                                       {"sub", CfPinStateInherit},
                                                       {"unspecified.bin", CfPinStateUnspecified}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
      entries[i].RelativeFileName = made[i].first;
      entries[i].PinState = made[i].second;
      const bool folder = std::string(made[i].first) == "sub";
      // The sizes are 10 plus the entry's index, giving 10, 11 and 13 for the three files. The
      // folder "sub" gets 0.
      entries[i].FsMetadata.FileSize = folder ? 0 : 10 + static_cast<std::int64_t>(i);
      entries[i].FsMetadata.BasicInfo.FileAttributes =
          folder ? FileAttributeDirectory : FileAttributeNormal;
      entries[i].FileIdentity = Bytes{static_cast<std::uint8_t>('a' + i)};
      entries[i].Flags = CfPlaceholderCreateFlagMarkInSync;
    }
    ASSERT_FALSE(CfCreatePlaceholders(mid, entries, CfCreateFlagNone).Err);
  }
  auto setTopPin = [&](CfPinState pin) {
    auto h = OpenFileForCfGetPlaceholderInfo(top);
    ASSERT_TRUE(h.has_value());
    ASSERT_FALSE(CfSetPinState(h->Get(), pin, CfSetPinFlagNone));
  };
  // With "top" pinned, "inherits.bin" and "sub" read as pinned through the inheriting "mid".
  // "unpinned.bin" and "unspecified.bin" keep their own states.
  ASSERT_NO_FATAL_FAILURE(setTopPin(CfPinStatePinned));
  { std::ofstream(mid + "/plain.txt") << "data"; }
  fs::create_symlink(mid + "/inherits.bin", mid + "/link");
  ASSERT_EQ(::mkfifo((mid + "/fifo").c_str(), 0600), 0);

  auto states = FolderStates::Open(mid);
  ASSERT_TRUE(states.has_value()) << states.error().Message();
  struct Case {
    const char* name;
    CfPinState pin;      // as read, when the entry opens and is a placeholder
    std::uint64_t size;  // FileSize
    HRESULT openErr{0};  // OpenEntry's failure
    HRESULT infoErr{0};  // CfGetPlaceholderInfo's failure
  };
  const Case cases[] = {
      {"inherits.bin", CfPinStatePinned, 10},
      {"unpinned.bin", CfPinStateUnpinned, 11},
      {"sub", CfPinStatePinned, 0},
      {"unspecified.bin", CfPinStateUnspecified, 13},
      {"plain.txt", CfPinStateUnspecified, 4, HRESULT{0}, ErrNotACloudFile},
      {"missing", CfPinStateUnspecified, 0, ErrFileNotFound},
      {"link", CfPinStateUnspecified, 0, ErrAccessDenied},
      {"fifo", CfPinStateUnspecified, 0, ErrAccessDenied},
      {"..", CfPinStateUnspecified, 0, ErrInvalidArgument},
      {"sub/../inherits.bin", CfPinStateUnspecified, 0, ErrInvalidArgument},
  };
  for (const auto& c : cases) {
    auto entry = states->OpenEntry(c.name);
    if (c.openErr.Code() != 0) {
      ASSERT_FALSE(entry.has_value()) << c.name;
      EXPECT_TRUE(c.openErr.Is(entry.error())) << c.name << ": " << entry.error().Message();
      continue;
    }
    ASSERT_TRUE(entry.has_value()) << c.name << ": " << entry.error().Message();
    // The size is read from the opened handle. For "plain.txt" it is the 4 bytes written, even
    // though that file is not a placeholder.
    auto size = FileSize(entry->Get());
    ASSERT_TRUE(size.has_value()) << c.name;
    EXPECT_EQ(*size, c.size) << c.name;
    auto got = CfGetPlaceholderInfo(entry->Get());
    // The same name opened by its full path gives the reference answer that the folder-relative
    // open must match field by field, or match in its refusal.
    auto byPath = OpenFileForCfGetPlaceholderInfo(mid + "/" + c.name);
    ASSERT_TRUE(byPath.has_value()) << c.name;
    auto want = CfGetPlaceholderInfo(byPath->Get());
    if (c.infoErr.Code() != 0) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(c.infoErr.Is(got.error())) << c.name << ": " << got.error().Message();
      EXPECT_FALSE(want.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    ASSERT_TRUE(want.has_value()) << c.name;
    EXPECT_EQ(got->PinState, c.pin) << c.name;
    EXPECT_EQ(got->PinState, want->PinState) << c.name;
    EXPECT_EQ(got->InSyncState, want->InSyncState) << c.name;
    EXPECT_EQ(got->OnDiskDataSize, want->OnDiskDataSize) << c.name;
    EXPECT_EQ(got->FileId, want->FileId) << c.name;
    EXPECT_EQ(got->SyncRootFileId, want->SyncRootFileId) << c.name;
    EXPECT_EQ(got->FileIdentity, want->FileIdentity) << c.name;
  }

  // The pin state passed on was read once for this open folder; one opened afterwards, like a
  // path, reads the new one.
  ASSERT_NO_FATAL_FAILURE(setTopPin(CfPinStateUnpinned));
  // The folder object kept the pin state it read when it was opened. This entry therefore still
  // reads as pinned after "top" changed.
  auto again = states->OpenEntry("inherits.bin");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(CfGetPlaceholderInfo(again->Get())->PinState, CfPinStatePinned);
  // A newly opened folder reads the pin state again and agrees with the lookup by path.
  auto reopened = FolderStates::Open(mid);
  ASSERT_TRUE(reopened.has_value());
  auto fresh = reopened->OpenEntry("inherits.bin");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(CfGetPlaceholderInfo(fresh->Get())->PinState, CfPinStateUnpinned);
  EXPECT_EQ(Info(mid + "/inherits.bin").PinState, CfPinStateUnpinned);
}

TEST_F(LinuxLayerTest, ConvertKeepsDataAndStoresTheUtf16Identity) {
  const std::string path = root + "/Café.txt";
  WriteSettled(path, std::string(5000, 'x'));
  {
    auto h = CfOpenFileWithOplock(path, CfOpenFileFlagExclusive);
    ASSERT_TRUE(h.has_value());
    // The open handle is converted and marked in sync. Converting the same file a second time is
    // refused.
    ASSERT_FALSE(
        CfConvertToPlaceholder(h->Get(), "/Privé/Café.txt",
                               CfConvertFlagMarkInSync | CfConvertFlagForceConvertToCloudFile));
    EXPECT_TRUE(ErrCloudInvalidRequest.Is(CfConvertToPlaceholder(h->Get(), "/again", 0)));
  }
  const auto info = Info(path);
  EXPECT_EQ(info.OnDiskDataSize, 5000);
  EXPECT_EQ(info.InSyncState, CfInSyncStateInSync);
  const std::u16string want = *ToUtf16("/Privé/Café.txt");
  // The identity is stored in UTF-16 with its terminator. "/Privé/Café.txt" has 15 code units,
  // each é being one unit, so 16 units give 32 bytes. The memcmp against c_str() includes the
  // terminating zero.
  ASSERT_EQ(info.FileIdentity.size(), 32u);
  EXPECT_EQ(std::memcmp(info.FileIdentity.data(), want.c_str(), 32), 0);
  EXPECT_EQ(Contents(path), std::string(5000, 'x'));

  // An always-full item (desktop.ini) can never lose its data.
  const std::string ini = root + "/desktop.ini";
  WriteSettled(ini, "[.ShellClassInfo]");
  // The always-full flag is set at conversion. A later dehydration over the whole file, offset 0
  // and length -1, must be refused.
  auto h = CfOpenFileWithOplock(ini, CfOpenFileFlagExclusive | CfOpenFileFlagWriteAccess);
  ASSERT_TRUE(h.has_value());
  ASSERT_FALSE(CfConvertToPlaceholder(h->Get(), "/home/desktop.ini",
                                      CfConvertFlagMarkInSync | CfConvertFlagAlwaysFull));
  auto r = CfDehydratePlaceholder(h->Get(), 0, -1, 0, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(ErrCloudInvalidRequest.Is(r.error()));
  h->Close();
  // The 17 bytes of "[.ShellClassInfo]" are all still on disk once the handle is closed.
  EXPECT_EQ(Info(ini).OnDiskDataSize, 17);
}

TEST_F(LinuxLayerTest, UpdatePinAndInSyncStatesAreKept) {
  const std::string path = Create("doc.txt", 100, {'/', 'o', 'l', 'd'});
  auto h = CfOpenFileWithOplock(path, CfOpenFileFlagWriteAccess);
  ASSERT_TRUE(h.has_value());
  const Bytes newId = {'/', 'n', 'e', 'w'};
  // One call both replaces the identity and clears the in-sync state.
  ASSERT_FALSE(CfUpdatePlaceholders(h->Get(), nullptr, newId, {}, CfUpdateFlagClearInSync));
  auto info = CfGetPlaceholderInfo(h->Get());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->FileIdentity, newId);
  EXPECT_EQ(info->InSyncState, CfInSyncStateNotInSync);
  // Each pin state, including Inherit and Unspecified, is stored and read back exactly as set.
  for (CfPinState pin : {CfPinStatePinned, CfPinStateUnpinned, CfPinStateExcluded,
                         CfPinStateInherit, CfPinStateUnspecified}) {
    ASSERT_FALSE(CfSetPinState(h->Get(), pin, 0));
    EXPECT_EQ(CfGetPlaceholderInfo(h->Get())->PinState, pin);
  }
  for (CfInSyncState s : {CfInSyncStateInSync, CfInSyncStateNotInSync, CfInSyncStateInSync}) {
    ASSERT_FALSE(CfSetInSyncState(h->Get(), s, 0));
    EXPECT_EQ(CfGetPlaceholderInfo(h->Get())->InSyncState, s);
  }
  // Changing the pin and in-sync states left the identity set by the update untouched.
  EXPECT_EQ(CfGetPlaceholderInfo(h->Get())->FileIdentity, newId);
  // A pin value outside the known states is refused.
  EXPECT_TRUE(ErrInvalidArgument.Is(CfSetPinState(h->Get(), 9, 0)));
}

TEST_F(LinuxLayerTest, HydrationFetchesMissingDataInTransfers) {
  const std::int64_t size = 8 * kChunk + 1000;
  const std::string path = Create("video.bin", size, {'/', 'v'});
  ASSERT_FALSE(Hydrate(path));
  // The fixture's provider records each fetch callback's info and parameters in channels. TryRecv
  // takes what is already queued without waiting.
  auto info = provider.fetches.TryRecv();
  auto params = provider.fetchParams.TryRecv();
  ASSERT_TRUE(info && params);
  // The volume name is empty here, and the normalized path is the file's full canonical path.
  EXPECT_EQ(info->VolumeDosName, "");
  EXPECT_EQ(info->NormalizedPath, fs::canonical(path).string());
  EXPECT_EQ(info->FileIdentity, (Bytes{'/', 'v'}));
  EXPECT_EQ(info->FileSize, size);
  EXPECT_EQ(info->ConnectionKey.Internal, connection.Internal);
  EXPECT_NE(info->TransferKey, 0);
  EXPECT_NE(info->RequestKey, 0);
  ASSERT_TRUE(info->ProcessInfo.has_value());
  EXPECT_EQ(info->ProcessInfo->ProcessId, static_cast<std::uint32_t>(::getpid()));
  // A whole-file hydration asks for everything in one request, offset 0 and length equal to the
  // size. The provider then answers it in several transfers.
  EXPECT_EQ(params->RequiredFileOffset, 0);
  EXPECT_EQ(params->RequiredLength, size);

  EXPECT_EQ(Info(path).OnDiskDataSize, size);
  const std::string data = Contents(path);
  ASSERT_EQ(static_cast<std::int64_t>(data.size()), size);
  // The data is sampled every 4097 bytes. A step one byte over a page lands at a different offset
  // within each page and chunk.
  for (std::int64_t i = 0; i < size; i += 4097) {
    ASSERT_EQ(static_cast<std::uint8_t>(data[static_cast<std::size_t>(i)]), ByteAt(i)) << i;
  }
  // A second hydration has nothing to fetch.
  ASSERT_FALSE(Hydrate(path));
  EXPECT_FALSE(provider.fetches.TryRecv().has_value());

  // After a dehydration the data is gone, then a fresh request with new keys brings it back.
  {
    auto h = CfOpenFileWithOplock(path, CfOpenFileFlagExclusive | CfOpenFileFlagWriteAccess);
    ASSERT_TRUE(h.has_value());
    // Dehydration needs an exclusive handle with write access. It covers the whole file, offset 0
    // and length -1.
    ASSERT_TRUE(CfDehydratePlaceholder(h->Get(), 0, -1, 0, false).has_value());
  }
  EXPECT_EQ(Info(path).OnDiskDataSize, 0);
  EXPECT_LE(AllocatedBytes(path), kAttributeBlock);
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(path)), size);
  {
    // Nothing of the data is left (looking, unlike reading, fetches nothing).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Only the partial last block may stay allocated, zeroed.
    const off_t firstData = ::lseek(fd, 0, SEEK_DATA);
    if (firstData != -1) {
      EXPECT_GE(firstData, size / 4096 * 4096);
    }
    ::close(fd);
  }
  ASSERT_FALSE(Hydrate(path));
  auto again = provider.fetches.TryRecv();
  ASSERT_TRUE(again.has_value());
  // The new fetch has a new request key and a new transfer key, not the ones from the first
  // hydration.
  EXPECT_NE(again->RequestKey, info->RequestKey);
  EXPECT_NE(again->TransferKey, info->TransferKey);
  EXPECT_EQ(Contents(path), data);
}

TEST_F(LinuxLayerTest, PartialHydrationLeavesOnlyTheRestToFetch) {
  const std::int64_t size = 4 * kChunk;
  const std::string path = Create("part.bin", size);
  // Only the second chunk, [kChunk, 2·kChunk), is brought in, so exactly one chunk is on disk.
  ASSERT_FALSE(Hydrate(path, kChunk, kChunk));
  EXPECT_EQ(Info(path).OnDiskDataSize, kChunk);
  ASSERT_FALSE(Hydrate(path));
  // The first recorded parameters belong to the partial hydration above and are dropped. The rest
  // belong to the full one.
  provider.fetchParams.TryRecv();
  std::vector<std::pair<std::int64_t, std::int64_t>> asked;
  while (auto p = provider.fetchParams.TryRecv())
    asked.emplace_back(p->RequiredFileOffset, p->RequiredLength);
  // The full hydration asks only for the gaps around the chunk already present: [0, kChunk) and
  // the two chunks after it. The chunk on disk is not fetched again.
  EXPECT_EQ(asked, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, kChunk},
                                                                       {2 * kChunk, 2 * kChunk}}));
  EXPECT_EQ(Info(path).OnDiskDataSize, size);
}

TEST_F(LinuxLayerTest, EmptyFileHydratesWithoutAFetch) {
  const std::string path = Create("empty.txt", 0);
  auto h = CfOpenFileWithOplock(path, CfOpenFileFlagExclusive | CfOpenFileFlagWriteAccess);
  ASSERT_TRUE(h.has_value());
  // An empty file has nothing to bring in, so the hydration succeeds without a fetch.
  EXPECT_TRUE(CfHydratePlaceholder(h->Get(), 0, 0, 0, false).has_value());
  EXPECT_FALSE(provider.fetches.TryRecv().has_value());
}

TEST_F(LinuxLayerTest, FailedAndCancelledFetchesReportOnlyWhatArrived) {
  const struct {
    const char* name;
    Mode mode;
    HRESULT want;
    std::int64_t onDisk;
  } cases[] = {
      {"ProviderFailsAfterFirstChunk", Mode::kFailAfterFirstChunk, ErrCloudUnsuccessful, kChunk},
      {"ProviderCancels", Mode::kCancel, ErrCloudRequestCanceled, 0},
  };
  for (const auto& c : cases) {
    provider.mode = c.mode;
    const std::string path = Create(std::string(c.name) + ".bin", 3 * kChunk);
    const errorx::Error err = Hydrate(path);
    EXPECT_TRUE(c.want.Is(err)) << c.name << ": " << err.Message();
    EXPECT_TRUE(err.Message().starts_with("Error CfHydratePlaceholder nt_status")) << err.Message();
    EXPECT_EQ(Info(path).OnDiskDataSize, c.onDisk) << c.name;
    // The ended request takes no more data.
    auto info = provider.fetches.TryRecv();
    ASSERT_TRUE(info.has_value());
    std::vector<std::uint8_t> buf(kChunk, 1);
    // A transfer is built with the ended request's keys. It must be refused, and the data on disk
    // must not change.
    CfOperationInfo op = Provider::Op(*info);
    CfOperationParametersTransferData t;
    t.Buffer = buf.data();
    t.Offset = 2 * kChunk;
    t.Length = kChunk;
    const errorx::Error late = CfExecuteTransferData(op, t);
    EXPECT_TRUE(ErrCloudRequestCanceled.Is(late)) << c.name;
    EXPECT_EQ(late.Message(),
              "Error CfExecuteTransferData nt_status (0x8007018e : canceled by user)");
    EXPECT_EQ(Info(path).OnDiskDataSize, c.onDisk) << c.name;
  }
}

TEST_F(LinuxLayerTest, UnansweredFetchTimesOutAfterSixtySeconds) {
  provider.mode = Mode::kIgnore;
  const std::string path = Create("silent.bin", kChunk);
  // Hydrate runs on its own thread, because it blocks until the fetch times out.
  auto result = std::async(std::launch::async, [&] { return Hydrate(path); });
  ASSERT_TRUE(provider.fetches.Recv().has_value());
  // Waits until the hydration has armed its timer on the test clock, so the advances below act on
  // that timer.
  TestClock().WaitForPending(1);
  // After 59 seconds the hydration is still waiting. The 60th second ends it with a timeout, and
  // the provider is sent a cancel.
  TestClock().Advance(std::chrono::seconds(59));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  TestClock().Advance(std::chrono::seconds(1));
  EXPECT_TRUE(ErrCloudRequestTimeout.Is(result.get()));
  EXPECT_TRUE(provider.cancels.Recv().has_value());
  EXPECT_EQ(Info(path).OnDiskDataSize, 0);
}

TEST_F(LinuxLayerTest, DisconnectWithdrawsARunningFetchAndWaitsForItsHandler) {
  provider.mode = Mode::kBlock;
  const std::string path = Create("slow.bin", kChunk);
  auto hydration = std::async(std::launch::async, [&] { return Hydrate(path); });
  // The provider's handler is now running and blocked, so the disconnect below meets a fetch in
  // progress.
  ASSERT_TRUE(provider.entered.Recv().has_value());
  auto disconnect =
      std::async(std::launch::async, [&] { return CfDisconnectSyncRoot(connection); });
  connected = false;
  // The hydration ends as canceled while the handler is still blocked. The request is withdrawn
  // without waiting for the handler.
  const errorx::Error err = hydration.get();
  EXPECT_TRUE(ErrCloudRequestCanceled.Is(err)) << err.Message();
  EXPECT_TRUE(provider.cancels.Recv().has_value());
  provider.release.Send({});
  // The disconnect returns without error only after the released handler has returned.
  EXPECT_FALSE(disconnect.get());
  EXPECT_TRUE(provider.handlerReturned.load());
  // Without a connected provider nothing can be fetched.
  EXPECT_TRUE(ErrCloudProviderNotRunning.Is(Hydrate(path)));
}

TEST_F(LinuxLayerTest, ExclusiveOpensExcludeEachOther) {
  const std::string path = Create("locked.txt", 10);
  auto first = CfOpenFileWithOplock(path, CfOpenFileFlagExclusive | CfOpenFileFlagWriteAccess);
  ASSERT_TRUE(first.has_value());
  // A second exclusive open is refused while the first is held. A non-exclusive open with write
  // access is still allowed.
  auto second = CfOpenFileWithOplock(path, CfOpenFileFlagExclusive);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(ErrSharingViolation.Is(second.error()));
  EXPECT_EQ(second.error().Message(),
            "Error CfOpenFileWithOplock result nt_status (0x80070020 : sharing violation)");
  EXPECT_TRUE(CfOpenFileWithOplock(path, CfOpenFileFlagWriteAccess).has_value());
  first->Close();
  EXPECT_TRUE(CfOpenFileWithOplock(path, CfOpenFileFlagExclusive).has_value());

  // A path with an embedded zero byte is refused, and the message carries only the bare status.
  auto zero = CfOpenFileWithOplock(std::string("a\0b", 3), CfOpenFileFlagNone);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().Message(), "Error CfOpenFileWithOplock result nt_status (0x80070057)");
}

TEST_F(LinuxLayerTest, ConnectNeedsARegisteredRootAndOneConnectionPerRoot) {
  // The fixture has already connected the root, so a second connection to it is refused.
  auto again = CfConnectSyncRoot(root, provider.Callbacks(), nullptr, 0);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(ErrCloudAlreadyConnected.Is(again.error()));
  fs::create_directory(root + "/unregistered");
  // A folder inside the root that was never registered is not a sync root of its own.
  auto other = CfConnectSyncRoot(root + "/unregistered", provider.Callbacks(), nullptr, 0);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(ErrCloudNotUnderSyncRoot.Is(other.error()));
}

TEST_F(LinuxLayerTest, CreateRefusesNamesThatWindowsRefuses) {
  const struct {
    const char* name;
    bool refused;
  } cases[] = {
      {"back\\slash", true},     {"co:lon", true},     {"star*", true},         {"quest?", true},
      {"quo\"te", true},         {"<less", true},      {"more>", true},         {"pi|pe", true},
      {"bell\a", true},          {"trail.", true},     {"trail ", true},        {"con", true},
      {"NUL.txt", true},         {"Com1.log", true},   {"lpt9", true},          {"aux .txt", true},
      {"conference.txt", false}, {"com10.txt", false}, {"Café ünï.txt", false}, {".hidden", false},
  };
  // Reserved device names are refused regardless of case and even with an extension, as in
  // "NUL.txt" and "Com1.log". Names that only begin like them, such as "com10.txt" and
  // "conference.txt", are allowed.
  for (const auto& c : cases) {
    CfPlaceholderCreateInfos entries(1);
    entries[0].RelativeFileName = c.name;
    entries[0].FsMetadata.FileSize = 0;
    auto res = CfCreatePlaceholders(root, entries, CfCreateFlagNone);
    EXPECT_EQ(static_cast<bool>(res.Err), c.refused) << c.name;
    EXPECT_EQ(fs::exists(root + "/" + c.name), !c.refused) << c.name;
    if (c.refused) {
      // Every refused name gets the same result code and leaves nothing behind.
      EXPECT_EQ(static_cast<std::uint32_t>(entries[0].Result), 0x8007007Bu) << c.name;
    }
  }
}

TEST_F(LinuxLayerTest, LinksAndSpecialFilesAreRefusedWithoutBlocking) {
  char tmpl[] = "/tmp/cfapi-outside-XXXXXX";
  // The target lives outside the root, so a call that followed a link would reach a file that is
  // not the layer's.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string outside = tmpl;
  { std::ofstream(outside + "/target.txt") << "not the layer's"; }
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);
  fs::create_symlink(outside + "/target.txt", root + "/link");
  fs::create_directory_symlink(outside, root + "/dirlink");
  // A FIFO opened for reading would block without a writer: the calls must return at once.
  auto done = std::async(std::launch::async, [&] {
    // The calls run on their own thread. A call that blocked on the FIFO then shows as the wait
    // below running out instead of hanging the test.
    std::vector<std::pair<std::string, errorx::Error>> out;
    for (const std::string& p : {root + "/pipe", root + "/link", root + "/dirlink/target.txt"}) {
      auto info = OpenFileForCfGetPlaceholderInfo(p);
      out.emplace_back(p + " (info)", info ? errorx::Error{} : info.error());
      auto h = CfOpenFileWithOplock(p, CfOpenFileFlagExclusive | CfOpenFileFlagWriteAccess);
      out.emplace_back(p + " (oplock)", h ? errorx::Error{} : h.error());
    }
    CfPlaceholderCreateInfos entries(1);
    entries[0].RelativeFileName = "planted.txt";
    entries[0].FsMetadata.FileSize = 10;
    out.emplace_back("create below dirlink",
                     CfCreatePlaceholders(root + "/dirlink", entries, CfCreateFlagNone).Err);
    return out;
  });
  // Each path must be refused through both open calls. Creating below the linked folder must be
  // refused as well.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a call blocked on a FIFO";
  for (const auto& [what, err] : done.get()) {
    EXPECT_TRUE(ErrAccessDenied.Is(err)) << what << ": " << (err ? err.Message() : "no error");
  }
  EXPECT_FALSE(fs::exists(outside + "/planted.txt"));
  char attr[16];
  // Reading the layer's attribute on the outside target must fail, so no state was written through
  // the link.
  EXPECT_LT(::getxattr((outside + "/target.txt").c_str(), "user.kestrow.cf", attr, sizeof attr), 0);
  std::error_code ec;
  fs::remove_all(outside, ec);
}

// The names of files below dir that watchers saw written (modified, or closed after an open for
// writing) since the last call. A file made unnamed shows under the kernel's stand-in name
// "#<inode>" until it is named, which the directory watcher drops; so does this.
std::set<std::string> WrittenNames(int inotifyFd) {
  // Reads a non-blocking inotify descriptor until read returns nothing more, so each call drains
  // only the events since the last call.
  std::set<std::string> out;
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(inotifyFd, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      inotify_event ev{};
      // The fixed-size header is copied out of the buffer. The name, zero-terminated within len
      // bytes, follows it.
      std::memcpy(&ev, buf + at, sizeof ev);
      const std::string name = ev.len > 0 ? std::string(buf + at + sizeof ev) : "";
      const bool standIn = name.size() > 1 && name[0] == '#' &&
                           name.find_first_not_of("0123456789", 1) == std::string::npos;
      if ((ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0 && !name.empty() && !standIn) {
        out.insert(name);
      }
      // Each event occupies its header plus len bytes of name and padding.
      at += static_cast<ssize_t>(sizeof ev + ev.len);
    }
  }
  return out;
}

// What the layer does to its own placeholders shows to directory watchers as a write only where
// Windows shows one: a pin state that changes. Making a placeholder, opening it with write
// access, filling an empty one, setting a state it already has or setting the same pin again
// writes nothing (each such write made the session look the file up and check its hydration).
TEST_F(LinuxLayerTest, OnlyAPinChangeShowsAsAWriteOfTheLayer) {
  const int ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(ino, 0);
  // Only writes and closes after writing are watched on the root, so each step's expected set
  // names just the files shown as written.
  ASSERT_GE(::inotify_add_watch(ino, root.c_str(), IN_CLOSE_WRITE | IN_MODIFY), 0);
  const std::string empty = root + "/empty.txt";
  const std::string data = root + "/data.bin";
  // The handle closes when the lambda returns, so any close after writing falls within the step
  // that opened it.
  const auto withHandle = [](const std::string& path, std::uint32_t flags, auto fn) {
    auto h = CfOpenFileWithOplock(path, flags);
    ASSERT_TRUE(h.has_value()) << path << ": " << h.error().Message();
    fn(h->Get());
  };
  constexpr std::uint32_t kWrite = CfOpenFileFlagWriteAccess;
  constexpr std::uint32_t kExclusiveWrite = CfOpenFileFlagExclusive | CfOpenFileFlagWriteAccess;
  const struct {
    const char* name;
    std::function<void()> run;
    std::set<std::string> written;
  } steps[] = {
      {"create",
       [&] {
         Create("empty.txt", 0);
         Create("data.bin", kChunk);
       },
       {}},
      {"open with write access", [&] { withHandle(data, kWrite, [](Handle) {}); }, {}},
      {"fill the empty file",
       [&] {
         withHandle(empty, kExclusiveWrite, [](Handle h) {
           EXPECT_TRUE(CfHydratePlaceholder(h, 0, 0, 0, false).has_value());
         });
       },
       {}},
      {"in sync again",
       [&] {
         withHandle(data, kExclusiveWrite,
                    [](Handle h) { EXPECT_FALSE(CfSetInSyncState(h, CfInSyncStateInSync, 0)); });
       },
       {}},
      {"pin inherit",
       [&] {
         // Placeholders start with an unspecified pin state, so the first Inherit is a change and
         // shows as a write. Setting Inherit again is not a change and writes nothing.
         withHandle(data, kWrite,
                    [](Handle h) { EXPECT_FALSE(CfSetPinState(h, CfPinStateInherit, 0)); });
       },
       {"data.bin"}},
      {"pin inherit again",
       [&] {
         withHandle(data, kWrite,
                    [](Handle h) { EXPECT_FALSE(CfSetPinState(h, CfPinStateInherit, 0)); });
       },
       {}},
      {"pinned",
       [&] {
         withHandle(data, kWrite,
                    [](Handle h) { EXPECT_FALSE(CfSetPinState(h, CfPinStatePinned, 0)); });
       },
       {"data.bin"}},
  };
  // Events are drained after every step, so each step is judged only on what it caused.
  for (const auto& step : steps) {
    step.run();
    EXPECT_EQ(WrittenNames(ino), step.written) << step.name;
  }
  EXPECT_EQ(Info(data).PinState, CfPinStatePinned);
  EXPECT_EQ(Info(data).InSyncState, CfInSyncStateInSync);
  EXPECT_EQ(Info(empty).OnDiskDataSize, 0);

  // A file that may not be written is refused write access, as before.
  const std::string locked = root + "/locked.txt";
  { std::ofstream(locked) << "x"; }
  ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
  // The superuser passes permission checks, so the refusal of write access to a read-only file is
  // checked only for other users.
  if (::geteuid() != 0) {
    auto h = CfOpenFileWithOplock(locked, kWrite);
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(ErrAccessDenied.Is(h.error())) << h.error().Message();
  }
  EXPECT_TRUE(CfOpenFileWithOplock(locked, CfOpenFileFlagNone).has_value());
  ::close(ino);
}

// A placeholder made with a pin state is the one made without and then given that state by
// CfSetPinState: the same record, the same state read back (an inheriting one through its
// folder), and a file with data shows as written under its name, as after the separate call, so
// that its data is fetched or dropped by its state. An empty file made in sync has nothing to
// bring in line and is not reported, nor is a folder; an entry without a pin state writes
// nothing.
TEST_F(LinuxLayerTest, PinStateGivenAtCreationIsTheOneSetAfterwards) {
  const std::string dir = Create("pinned-folder", 0, {}, true);
  {
    auto h = CfOpenFileWithOplock(dir, CfOpenFileFlagWriteAccess);
    ASSERT_TRUE(h.has_value());
    // The folder is pinned, so entries made below it that inherit read as pinned.
    ASSERT_FALSE(CfSetPinState(h->Get(), CfPinStatePinned, 0));
  }
  const int ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(ino, 0);
  ASSERT_GE(::inotify_add_watch(ino, dir.c_str(), IN_CLOSE_WRITE | IN_MODIFY), 0);
  const auto make = [&](const std::string& name, std::int64_t size, bool folder, CfPinState pin,
                        bool inSync = true) {
    CfPlaceholderCreateInfos entries(1);
    entries[0].RelativeFileName = name;
    entries[0].FsMetadata.FileSize = size;
    // A file is made with no attributes set, a folder with the directory attribute.
    entries[0].FsMetadata.BasicInfo.FileAttributes = folder ? FileAttributeDirectory : 0;
    entries[0].FileIdentity = Bytes{7, 8, 9};
    entries[0].Flags = inSync ? CfPlaceholderCreateFlagMarkInSync : 0;
    entries[0].PinState = pin;
    auto res = CfCreatePlaceholders(dir, entries, CfCreateFlagNone);
    EXPECT_FALSE(res.Err) << name << ": " << res.Err.Message();
    return dir + "/" + name;
  };
  // Reads the raw state attribute, up to 4096 bytes. When nothing is read, the result is empty.
  const auto record = [](const std::string& path) {
    std::string raw(4096, '\0');
    const ssize_t n =
        ::getxattr(path.c_str(), linux_layer::kStateAttribute, raw.data(), raw.size());
    EXPECT_GT(n, 0) << path;
    raw.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return raw;
  };
  const struct {
    const char* name;
    std::int64_t size;
    bool folder;
    CfPinState pin;
    CfPinState reads;  // inside the pinned folder
    bool reported;     // seen written once made
  } cases[] = {
      {"empty-inherit", 0, false, CfPinStateInherit, CfPinStatePinned, false},
      {"data-unpinned", 3 * kChunk, false, CfPinStateUnpinned, CfPinStateUnpinned, true},
      {"data-inherit", 3 * kChunk, false, CfPinStateInherit, CfPinStatePinned, true},
      {"empty-excluded", 0, false, CfPinStateExcluded, CfPinStateExcluded, false},
      {"folder-pinned", 0, true, CfPinStatePinned, CfPinStatePinned, false},
      {"folder-inherit", 0, true, CfPinStateInherit, CfPinStatePinned, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string made = make(std::string(c.name) + "-made", c.size, c.folder, c.pin);
    EXPECT_EQ(WrittenNames(ino), c.reported ? std::set<std::string>{std::string(c.name) + "-made"}
                                            : std::set<std::string>{});
    const std::string set =
        make(std::string(c.name) + "-set", c.size, c.folder, CfPinStateUnspecified);
    // A placeholder made without a pin state must show no write at its creation.
    EXPECT_EQ(WrittenNames(ino), std::set<std::string>{});
    {
      auto h = CfOpenFileWithOplock(set, CfOpenFileFlagWriteAccess);
      ASSERT_TRUE(h.has_value());
      ASSERT_FALSE(CfSetPinState(h->Get(), c.pin, 0));
    }
    // Drains the write caused by the separate CfSetPinState, so the next case starts with an empty
    // queue.
    WrittenNames(ino);
    // Both ways of giving the pin state must leave the same bytes in the state record.
    EXPECT_EQ(record(made), record(set));
    const auto info = Info(made);
    EXPECT_EQ(info.PinState, c.reads);
    EXPECT_EQ(info.PinState, Info(set).PinState);
    EXPECT_EQ(info.OnDiskDataSize, Info(set).OnDiskDataSize);
    EXPECT_EQ(info.InSyncState, CfInSyncStateInSync);
  }
  // An empty file made out of sync still has its state to settle, and is reported.
  make("empty-not-in-sync", 0, false, CfPinStateInherit, false);
  // The empty file made out of sync shows as written once it is made.
  EXPECT_EQ(WrittenNames(ino), std::set<std::string>{"empty-not-in-sync"});
  ::close(ino);

  // A pin state the layer does not know is refused and nothing is made.
  CfPlaceholderCreateInfos entries(1);
  entries[0].RelativeFileName = "unknown-pin";
  // One past Inherit is a pin value the layer does not know. It is refused before anything is
  // made.
  entries[0].PinState = CfPinStateInherit + 1;
  auto res = CfCreatePlaceholders(dir, entries, CfCreateFlagNone);
  EXPECT_TRUE(ErrInvalidArgument.Is(res.Err)) << res.Err.Message();
  EXPECT_EQ(res.Processed, 0u);
  EXPECT_FALSE(fs::exists(dir + "/unknown-pin"));
}

TEST_F(LinuxLayerTest, InheritedPinStatesFollowTheFolderAndRecursionSetsTheSubtree) {
  Create("docs", 0, {}, true);
  const std::string docs = root + "/docs";
  const auto createIn = [](const std::string& base, const std::string& name, bool folder) {
    CfPlaceholderCreateInfos entries(1);
    entries[0].RelativeFileName = name;
    entries[0].FsMetadata.BasicInfo.FileAttributes = folder ? FileAttributeDirectory : 0;
    EXPECT_FALSE(CfCreatePlaceholders(base, entries, CfCreateFlagNone).Err) << name;
    return base + "/" + name;
  };
  const std::string a = createIn(docs, "a.txt", false);
  const std::string sub = createIn(docs, "sub", true);
  const std::string b = createIn(sub, "b.txt", false);
  const auto setPin = [](const std::string& path, CfPinState pin, std::uint32_t flags) {
    auto h = CfOpenFileWithOplock(path, CfOpenFileFlagWriteAccess);
    ASSERT_TRUE(h.has_value()) << path;
    ASSERT_FALSE(CfSetPinState(h->Get(), pin, flags)) << path;
  };
  // Every item starts out inheriting.
  for (const std::string& p : {docs, a, sub, b}) setPin(p, CfPinStateInherit, 0);
  // Nothing above inherits from: the state stays "inherit".
  EXPECT_EQ(Info(b).PinState, CfPinStateInherit);
  // Changing only the folder changes what its inheriting items read, "b.txt" included, which
  // inherits through "sub".
  for (CfPinState folder : {CfPinStatePinned, CfPinStateUnpinned}) {
    setPin(docs, folder, CfSetPinFlagNone);
    EXPECT_EQ(Info(a).PinState, folder);
    EXPECT_EQ(Info(b).PinState, folder);  // through the inheriting sub-folder
  }
  // Recursion sets each item's own state: the subtree keeps it when the folder changes again.
  setPin(docs, CfPinStatePinned, CfSetPinFlagRecurse);
  // After the recursive set, each item holds its own pinned state. "b.txt" therefore stays pinned
  // when "docs" alone becomes unpinned.
  setPin(docs, CfPinStateUnpinned, CfSetPinFlagNone);
  EXPECT_EQ(Info(b).PinState, CfPinStatePinned);
  EXPECT_EQ(Info(docs).PinState, CfPinStateUnpinned);
  // RecurseOnly sets the items below the folder and leaves the folder's own state as it was.
  setPin(docs, CfPinStateExcluded, CfSetPinFlagRecurseOnly);
  EXPECT_EQ(Info(docs).PinState, CfPinStateUnpinned);
  EXPECT_EQ(Info(a).PinState, CfPinStateExcluded);
  EXPECT_EQ(Info(b).PinState, CfPinStateExcluded);

  // Watchers see a pin change as a write of the file; its time stays.
  struct stat before {};
  ASSERT_EQ(::stat(a.c_str(), &before), 0);
  const int ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(ino, 0);
  ASSERT_GE(::inotify_add_watch(ino, docs.c_str(), IN_CLOSE_WRITE | IN_MODIFY), 0);
  setPin(a, CfPinStatePinned, CfSetPinFlagNone);
  alignas(inotify_event) char buf[4096];
  // The first event read after the pin change is a close after writing, and it names "a.txt".
  const ssize_t n = ::read(ino, buf, sizeof buf);
  ASSERT_GT(n, 0);
  inotify_event ev{};
  std::memcpy(&ev, buf, sizeof ev);
  EXPECT_TRUE(ev.mask & IN_CLOSE_WRITE);
  EXPECT_STREQ(buf + sizeof ev, "a.txt");
  ::close(ino);
  struct stat after {};
  ASSERT_EQ(::stat(a.c_str(), &after), 0);
  // The modification time is compared to the nanosecond: the pin change shows as a write without
  // touching the time.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// The next reported rename, or nothing after a generous bound (a safety net; it returns at
// the report).
std::optional<std::pair<std::string, std::string>> NextRename(Provider& p) {
  // Waits for whichever comes first, the provider's next rename report or a 20-second real timer.
  // Select returns the index of the channel that fired, and 0 is the rename.
  std::pair<std::string, std::string> got;
  clockx::Timer bound = clockx::Real().NewTimer(std::chrono::seconds(20));
  const int fired = chanx::Select({chanx::Recv(p.renames, &got), chanx::Recv(bound.C())});
  // The timer is stopped either way, so an unneeded timer does not fire later.
  bound.Stop();
  if (fired != 0) return std::nullopt;
  return got;
}

TEST_F(LinuxLayerTest, RenamesInsideTheRootAreReportedAfterTheFact) {
  const std::string a = Create("a.txt", 10);
  fs::create_directory(root + "/x");
  fs::create_directory(root + "/y");
  // Events arrive in order: once this rename is reported, the new folders are watched too.
  Create("warm-up", 0);
  // Each folder's creation is read before the warm-up rename, because events are handled in order.
  // Once this rename is reported, "x" and "y" are watched.
  fs::rename(root + "/warm-up", root + "/warmed-up");
  ASSERT_EQ(NextRename(provider), std::make_pair(root + "/warm-up", root + "/warmed-up"));

  fs::rename(a, root + "/x/a.txt");
  EXPECT_EQ(NextRename(provider), std::make_pair(root + "/a.txt", root + "/x/a.txt"));

  // A moved folder keeps being watched under its new name.
  fs::rename(root + "/x", root + "/y/x2");
  // Renaming a watched folder keeps its watch, and the path of a later rename inside it is
  // reported under the new name.
  EXPECT_EQ(NextRename(provider), std::make_pair(root + "/x", root + "/y/x2"));
  fs::rename(root + "/y/x2/a.txt", root + "/y/x2/b.txt");
  EXPECT_EQ(NextRename(provider), std::make_pair(root + "/y/x2/a.txt", root + "/y/x2/b.txt"));

  // Leaving the root is no rename inside it: the next report is the next inside rename.
  char outside[] = "/tmp/cfapi-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(outside), nullptr);
  // The root is a mount of its own when other programs are served on demand: leaving it is a
  // copy and a removal, as mv does it.
  std::error_code ec;
  // The error code is captured instead of thrown. On a cross-device link, the move is done by hand
  // as a copy and a removal.
  fs::rename(root + "/y/x2/b.txt", std::string(outside) + "/b.txt", ec);
  if (ec == std::errc::cross_device_link) {
    fs::copy_file(root + "/y/x2/b.txt", std::string(outside) + "/b.txt");
    fs::remove(root + "/y/x2/b.txt");
  }
  fs::rename(root + "/y", root + "/z");
  // The item that left the root is never reported. The next report is this rename inside the root.
  EXPECT_EQ(NextRename(provider), std::make_pair(root + "/y", root + "/z"));
  fs::remove_all(outside);
}

template <class T>
std::optional<T> RecvWithin(const chanx::Chan<T>& ch, std::chrono::seconds limit) {
  // Returns the first value received within the limit, or nothing once the real timer fires first.
  T got{};
  clockx::Timer bound = clockx::Real().NewTimer(limit);
  const int fired = chanx::Select({chanx::Recv(ch, &got), chanx::Recv(bound.C())});
  bound.Stop();
  if (fired != 0) return std::nullopt;
  return got;
}

// Passes every logged line that contains `part` on through `lines`.
class LineWaiter final : public logx::Sink {
 public:
  // A log sink that forwards only the lines containing the given part.
  explicit LineWaiter(std::string part) : part_(std::move(part)) {}
  void Write(logx::Level, std::string_view line) override {
    // TrySend drops a line when 64 are already queued, so logging never blocks on a test that is
    // not reading.
    if (line.find(part_) != std::string_view::npos) (void)lines.TrySend(std::string(line));
  }
  chanx::Chan<std::string> lines = chanx::Chan<std::string>::Make(64);

 private:
  std::string part_;
};

// Holds every rename watcher before its next read of events, once, until Release; whatever
// fails meanwhile, going out of scope lets the watcher go and removes the seam.
class WatcherHold {
 public:
  WatcherHold() {
    // The hook holds only the first watcher to reach it: exchange returns true for every later
    // call, which passes straight through. The held watcher signals entered_ and then waits for
    // release_.
    linux_layer::SetRenameWatcherBeforeRead([this] {
      if (held_.exchange(true)) return;
      entered_.Send({});
      release_.Recv();
    });
  }
  // The hook is cleared before releasing, so no new read is held after the release.
  ~WatcherHold() {
    linux_layer::SetRenameWatcherBeforeRead({});
    Release();
  }
  // Whether a watcher came to its read and is held there.
  bool Entered() { return RecvWithin(entered_, std::chrono::seconds(20)).has_value(); }
  // release_ holds one value, and TrySend never blocks. Release from the test and again from the
  // destructor cannot deadlock, and the second value is dropped.
  void Release() { (void)release_.TrySend({}); }

 private:
  std::atomic<bool> held_{false};
  chanx::Chan<chanx::Unit> entered_ = chanx::Chan<chanx::Unit>::Make(1);
  chanx::Chan<chanx::Unit> release_ = chanx::Chan<chanx::Unit>::Make(1);
};

TEST_F(LinuxLayerTest, RenameWatcherLooksAtTheWholeTreeAgainAfterLostEvents) {
  // Warnings about lost events are caught by their text, and the sink is restored when the test
  // ends.
  auto lost = std::make_shared<LineWaiter>("Rename events lost");
  logx::SetSink(lost);
  struct RestoreSink {
    ~RestoreSink() { logx::SetSink(nullptr); }
  } restoreSink;
  // The watcher is held before its next read while the kernel's queue overflows behind it.
  WatcherHold hold;
  // The rename makes the watcher reach its next read, where the hold stops it. Its events are
  // already queued before the flood.
  Create("first", 0);
  fs::rename(root + "/first", root + "/second");
  ASSERT_TRUE(hold.Entered());
  // If the kernel's limit cannot be read, 16384 is assumed. Creating 16 more files than the limit
  // makes the queue overflow.
  int max = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max;
  for (int i = 0; i < max + 16; ++i) {
    const int fd = ::open((root + "/flood-" + std::to_string(i)).c_str(),
                          O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << i;
    ::close(fd);
  }
  // Made while the queue is full: its creation is never seen, only the new look finds it.
  fs::create_directory(root + "/late");
  { std::ofstream(root + "/late/a") << "a"; }
  hold.Release();
  // The rename queued before the overflow is still reported, and the overflow is logged.
  EXPECT_EQ(NextRename(provider), std::make_pair(root + "/first", root + "/second"));
  EXPECT_TRUE(RecvWithin(lost->lines, std::chrono::seconds(20)).has_value());

  // Events are handled in order: once this one is reported, the new look has been taken.
  fs::rename(root + "/second", root + "/third");
  // Once this later rename is reported, the new look at the tree has been taken.
  EXPECT_EQ(NextRename(provider), std::make_pair(root + "/second", root + "/third"));
  // The folder made during the overflow is watched after the new look, so a rename inside it is
  // reported.
  fs::rename(root + "/late/a", root + "/late/b");
  EXPECT_EQ(NextRename(provider), std::make_pair(root + "/late/a", root + "/late/b"));
}

// `mkdir new && mv item new/`: the move comes before the watcher has read the folder's creation,
// so the kernel never reports its move-to. The watcher is held before its next read to make
// that order certain.
TEST_F(LinuxLayerTest, RenameIntoAFolderMadeAMomentBeforeIsReported) {
  // Makes a one-byte placeholder, marked in sync, inside the given folder.
  const auto createIn = [](const std::string& folder, const std::string& name) {
    CfPlaceholderCreateInfos entries(1);
    entries[0].RelativeFileName = name;
    entries[0].FsMetadata.FileSize = 1;
    entries[0].Flags = CfPlaceholderCreateFlagMarkInSync;
    EXPECT_FALSE(CfCreatePlaceholders(folder, entries, CfCreateFlagNone).Err) << name;
  };
  const std::string file = Create("letter.txt", 10);
  const std::string folder = Create("album", 0, {}, true);
  createIn(folder, "photo.jpg");
  { std::ofstream(root + "/plain.txt") << "not a placeholder"; }
  const std::string twin = Create("twin-1", 0, {}, true);
  createIn(twin, "same.txt");
  // A placeholder named "same.txt" now stands both in the root and in "twin-1", so neither is
  // alone with its name.
  Create("same.txt", 1);
  // Every folder above is watched once this rename is reported.
  Create("warm-up", 0);
  fs::rename(root + "/warm-up", root + "/warmed-up");
  ASSERT_EQ(NextRename(provider), std::make_pair(root + "/warm-up", root + "/warmed-up"));

  WatcherHold hold;
  // This rename brings the held watcher to its read. Every move below happens before it reads the
  // new folders' creation.
  Create("nudge", 0);
  fs::rename(root + "/nudge", root + "/nudged");
  ASSERT_TRUE(hold.Entered());
  fs::create_directories(root + "/Archive/2026");
  fs::rename(file, root + "/Archive/2026/letter.txt");
  fs::rename(folder, root + "/Archive/album");
  // Not placeholders, or not alone with their name: these are seen as leaving, as before.
  fs::create_directory(root + "/Plain");
  fs::rename(root + "/plain.txt", root + "/Plain/plain.txt");
  fs::create_directory(root + "/twin-2");
  fs::rename(root + "/same.txt", root + "/twin-2/same.txt");
  fs::create_directory(root + "/twin-3");
  fs::rename(root + "/twin-1/same.txt", root + "/twin-3/same.txt");
  hold.Release();

  // Completions are raised in order but handled on threads of their own.
  std::set<std::pair<std::string, std::string>> reported;
  // Exactly three reports are expected and collected as a set, because their order is not fixed.
  for (int i = 0; i < 3; ++i) {
    if (auto next = NextRename(provider)) reported.insert(*next);
  }
  EXPECT_EQ(reported, (std::set<std::pair<std::string, std::string>>{
                          {root + "/nudge", root + "/nudged"},
                          {root + "/letter.txt", root + "/Archive/2026/letter.txt"},
                          {root + "/album", root + "/Archive/album"}}));
  // The moved folder is watched under its new name.
  fs::rename(root + "/Archive/album/photo.jpg", root + "/Archive/album/cover.jpg");
  // The folder moved into a new folder is watched under its new name.
  EXPECT_EQ(NextRename(provider),
            std::make_pair(root + "/Archive/album/photo.jpg", root + "/Archive/album/cover.jpg"));
}

TEST_F(LinuxLayerTest, RenameWatcherReportsAFolderItCannotWatch) {
  // The superuser can read even a folder with mode 0. The test binary therefore runs this one test
  // again without the override capabilities. The environment variable marks the inner run, so it
  // takes the path below instead of starting another.
  if (::geteuid() == 0 && std::getenv("CFAPI_WITHOUT_DAC") == nullptr) {
    // Root reads every folder: run this very test again without that privilege.
    std::error_code ec;
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    ASSERT_FALSE(ec);
    const std::string log = root + "-nodac.log";
    const std::string cmd =
        "CFAPI_WITHOUT_DAC=1 setpriv "
        "--inh-caps=-dac_override,-dac_read_search "
        "--bounding-set=-dac_override,-dac_read_search '" +
        self + "' --gtest_filter=" + "LinuxLayerTest.RenameWatcherReportsAFolderItCannotWatch > '" +
        log + "' 2>&1";
    // The inner run must exit with success and print that one test passed. Its output is shown if
    // either check fails.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << Contents(log);
    EXPECT_NE(Contents(log).find("[  PASSED  ] 1 test"), std::string::npos) << Contents(log);
    fs::remove(log, ec);
    return;
  }
  auto warned = std::make_shared<LineWaiter>("Could not watch folder for renames");
  logx::SetSink(warned);
  const std::string locked = root + "/locked";
  // A folder with mode 0 cannot be watched. The warning must name it.
  ASSERT_EQ(::mkdir(locked.c_str(), 0), 0);
  auto line = RecvWithin(warned->lines, std::chrono::seconds(20));
  // The sink is reset before the assertions, so a failure does not leave it catching later tests'
  // lines.
  logx::SetSink(nullptr);
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(locked), std::string::npos) << *line;
  ::chmod(locked.c_str(), 0700);
}

}  // namespace
}  // namespace cfapi

namespace cfapi {
namespace {

using namespace testing_linux;

TEST_F(LinuxLayerTest, RenamesThroughTheLayerWaitForTheProvidersAnswer) {
  fs::create_directory(root + "/dir");
  // A folder is watched once its creation has been read; a rename into it before then is seen
  // only as the item leaving. Once this rename is reported, "dir" is watched too.
  Create("warm-up", 0);
  fs::rename(root + "/warm-up", root + "/warmed-up");
  ASSERT_EQ(NextRename(provider), std::make_pair(root + "/warm-up", root + "/warmed-up"));
  const struct {
    const char* name;
    NtStatus answer;
  } cases[] = {
      {"refused", StatusAccessDenied},
      {"accepted", StatusSuccess},
  };
  for (const auto& c : cases) {
    const std::string from = Create(std::string(c.name) + ".txt", 10);
    const std::string to = root + "/dir/" + c.name + "-moved.txt";
    provider.renameAnswer = c.answer;
    // The rename is asked of the provider first and done only if the provider accepts. The status
    // returned is the provider's answer.
    auto status = linux_layer::RenameThroughLayer(from, to);
    ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error().Message();
    EXPECT_EQ(*status, c.answer) << c.name;
    auto ask = provider.renameAsks.TryRecv();
    ASSERT_TRUE(ask.has_value()) << c.name;
    EXPECT_EQ(ask->from, from);
    EXPECT_EQ(ask->to, to);
    // Both ends lie inside the root, so both in-scope flags are set.
    EXPECT_EQ(ask->flags, CfCallbackRenameFlagSourceInScope | CfCallbackRenameFlagTargetInScope);
    const bool moved = c.answer == StatusSuccess;
    // A refused rename leaves the file where it was. An accepted one moves it.
    EXPECT_EQ(fs::exists(to), moved) << c.name;
    EXPECT_EQ(fs::exists(from), !moved) << c.name;
  }
  // Only the accepted rename completes: it is the first completion reported.
  EXPECT_EQ(NextRename(provider),
            std::make_pair(root + "/accepted.txt", root + "/dir/accepted-moved.txt"));

  // An acknowledgement nobody waits for is refused.
  CfOperationInfo op;
  // No request with this key is waiting, so an acknowledgement for it is refused.
  op.ConnectionKey = connection;
  op.RequestKey = 987654321;
  CfOperationParametersNotifyRename ack;
  EXPECT_TRUE(ErrCloudInvalidRequest.Is(CfExecuteNotifyRename(op, ack)));
}

}  // namespace
}  // namespace cfapi
