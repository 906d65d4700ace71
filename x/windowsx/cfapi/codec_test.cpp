/*
 * Checks the codec's conversions and the callback glue against hand-built native records, with no
 * library present. The string and time helpers are tested first, since the encoders and decoders
 * rely on them: names go through ToUtf16 and times through ToFiletime. Encoders are checked for
 * stamped sizes, copied fields and pointers that alias the caller's buffers. Decoders are checked
 * for copying everything out before the native memory goes away. The callback tests claim a slot,
 * build its table, call its entry points the way the library would, and release the slot again.
 */
#include "x/windowsx/cfapi/codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "x/windowsx/cfapi/callbacks.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace cfapi {
namespace {

// HRESULT text gives the code in lowercase hex, and adds a description only for these four codes;
// the error built from the code carries the same text as its message.
TEST(HResultTest, TextHasSuffixOnlyForTheFourKnownCodes) {
  const struct {
    std::uintptr_t code;
    const char* text;
  } cases[] = {
      {0x80070178, "nt_status (0x80070178 : not a cloud file)"},
      {0x80070020, "nt_status (0x80070020 : sharing violation)"},
      {0x8007017C, "nt_status (0x8007017c : cloud operation is not valid)"},
      {0x8007018E, "nt_status (0x8007018e : canceled by user)"},
      {0x80070005, "nt_status (0x80070005)"},
      {0x80070057, "nt_status (0x80070057)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HRESULT(c.code).Text(), c.text);
    EXPECT_EQ(HRESULT(c.code).Err().Message(), c.text);
  }
}

// The code must still be found after two layers of Wrap, both by the named error and by an error
// built from the same code. A plain error or a default Error gives no code, not a zero code.
TEST(HResultTest, CodeIsFoundThroughWrapsAndOnlyItsOwnCode) {
  const errorx::Error inner =
      errorx::Wrap("Error CfRegisterSyncRoot result %w", HRESULT(0x8007017C).Err());
  EXPECT_EQ(inner.Message(),
            "Error CfRegisterSyncRoot result nt_status (0x8007017c : cloud operation is not "
            "valid)");
  const errorx::Error outer =
      errorx::Wrap("error registering sync root: %w", errorx::Wrap("session", inner));
  EXPECT_TRUE(ErrCloudInvalidRequest.Is(outer));
  EXPECT_TRUE(errorx::Is(outer, HRESULT(0x8007017C).Err()));
  EXPECT_FALSE(ErrNotACloudFile.Is(outer));
  ASSERT_TRUE(HRESULT::From(outer).has_value());
  EXPECT_EQ(HRESULT::From(outer)->Code(), 0x8007017Cu);
  EXPECT_FALSE(HRESULT::From(errorx::New("plain")).has_value());
  EXPECT_FALSE(HRESULT::From(errorx::Error{}).has_value());
}

// Units count UTF-16 code units, not characters or bytes: each accented letter is one unit, and
// the emoji is a surrogate pair, so "/", 2 and ".txt" give 7.
TEST(Utf16Test, ConvertsBothWaysAndCountsBytesWithTerminator) {
  const struct {
    const char* name;
    std::string utf8;
    std::size_t units;
  } cases[] = {
      {"ascii", "/home/a.txt", 11},
      {"accents", "/Privé/Café.txt", 15},
      {"astral", "/\xF0\x9F\x98\x80.txt", 7},  // one surrogate pair
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    auto w = ToUtf16(c.utf8);
    ASSERT_TRUE(w.has_value()) << c.name;
    EXPECT_EQ(w->size(), c.units) << c.name;
    EXPECT_EQ(Utf16SizeWithTerminator(*w), (c.units + 1) * 2) << c.name;
    EXPECT_EQ(FromUtf16(w->c_str()), c.utf8) << c.name;
  }
  // Worked number: 15 units plus the terminator is 16 units, times 2 bytes, which is 32.
  EXPECT_EQ(Utf16SizeWithTerminator(*ToUtf16("/Privé/Café.txt")), 32u);
}

// A zero byte fails the whole conversion instead of being replaced, because it would cut the
// terminated UTF-16 string short.
TEST(Utf16Test, ZeroByteIsRefusedAndMalformedInputIsReplaced) {
  auto bad = ToUtf16(std::string("a\0b", 3));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(errorx::Is(bad.error(), ErrZeroByteInString));
  EXPECT_EQ(*ToUtf16("a\xFF"
                     "b"),
            u"a\uFFFDb");
  // Each byte of a cut-off sequence becomes its own U+FFFD, so two bytes give two replacements.
  EXPECT_EQ(*ToUtf16("\xE2\x82"), u"\uFFFD\uFFFD");  // truncated sequence
  EXPECT_EQ(FromUtf16(static_cast<const char16_t*>(nullptr)), "");
  const char16_t lone[] = {u'x', 0xD800, u'y', 0};
  // The lone high surrogate becomes the three UTF-8 bytes of U+FFFD between the two letters.
  EXPECT_EQ(FromUtf16(lone), "x\xEF\xBF\xBDy");
}

// Worked number: 1704067200 s is 17040672000000000 intervals of 100 ns, and adding
// kFiletimeUnixEpoch gives 133485408000000000.
TEST(FiletimeTest, ConvertsAroundTheUnixEpoch) {
  EXPECT_EQ(ToFiletime(TimePoint{}), 116444736000000000);
  const TimePoint newYear2024 = TimePoint(std::chrono::seconds(1704067200));
  EXPECT_EQ(ToFiletime(newYear2024), 133485408000000000);
  EXPECT_EQ(FromFiletime(133485408000000000), newYear2024);
  // Below 100 ns is lost; everything above survives the round trip.
  const TimePoint t = newYear2024 + std::chrono::microseconds(123456);
  // Microseconds survive the round trip, since each one is exactly 10 FILETIME intervals.
  EXPECT_EQ(FromFiletime(ToFiletime(t)), t);
  // Times before the Unix epoch give values below the epoch constant, here one second (10000000
  // intervals) lower.
  EXPECT_EQ(ToFiletime(TimePoint(std::chrono::seconds(-1))), 116444736000000000 - 10000000);
  // "Never" (0) and other values beyond the time point's range are clamped, not overflowed.
  EXPECT_EQ(FromFiletime(0), TimePoint::min());
  EXPECT_EQ(FromFiletime(INT64_MIN), TimePoint::min());
  EXPECT_EQ(FromFiletime(INT64_MAX), TimePoint::max());
}

// StructSize must be 72 for the native record. Identities left unset must encode as null with
// length 0.
TEST(EncodeTest, RegistrationHasSizeStringsGuidAndOptionalIdentities) {
  CfSyncRegistration reg;
  reg.ProviderName = "Vantoro";
  reg.ProviderVersion = "v1.0.0";
  reg.ProviderId = Guid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  RegistrationBuffers buf;
  ASSERT_FALSE(DllEncode(reg, buf));
  EXPECT_EQ(buf.rec.StructSize, 72u);
  EXPECT_EQ(FromUtf16(buf.rec.ProviderName), "Vantoro");
  EXPECT_EQ(FromUtf16(buf.rec.ProviderVersion), "v1.0.0");
  EXPECT_EQ(buf.rec.SyncRootIdentity, nullptr);
  EXPECT_EQ(buf.rec.SyncRootIdentityLength, 0u);
  EXPECT_EQ(buf.rec.FileIdentity, nullptr);
  EXPECT_EQ(buf.rec.ProviderId.Data1, 0x01020304u);
  EXPECT_EQ(buf.rec.ProviderId.Data3, 0x0708);
  EXPECT_EQ(buf.rec.ProviderId.Data4[7], 16);

  // The same buffers are encoded again. The identity pointer aliases reg's own bytes rather than a
  // copy, so reg must outlive the native call.
  reg.SyncRootIdentity = Bytes{1, 2, 3};
  ASSERT_FALSE(DllEncode(reg, buf));
  EXPECT_EQ(buf.rec.SyncRootIdentity, reg.SyncRootIdentity->data());
  EXPECT_EQ(buf.rec.SyncRootIdentityLength, 3u);

  // A zero byte in any name makes the encode fail with ErrZeroByteInString.
  reg.ProviderName = std::string("Van\0toro", 8);
  EXPECT_TRUE(errorx::Is(DllEncode(reg, buf), ErrZeroByteInString));
}

// The encoder fills structSize itself (24) and copies the policy values unchanged; TrackAll reads
// back as 0x00FFFFFF.
TEST(EncodeTest, PoliciesAreStampedAndCopied) {
  CfSyncPolicies p;
  p.Hydration.Primary = CfHydrationPolicyFull;
  p.Population.Primary = CfPopulationPolicyAlwaysFull;
  p.InSync = CfInSyncPolicyTrackAll;
  const CfSyncPolicies out = DllEncode(p);
  EXPECT_EQ(out.structSize, 24u);
  EXPECT_EQ(out.Hydration.Primary, 2);
  EXPECT_EQ(out.Population.Primary, 3);
  EXPECT_EQ(out.InSync, 0x00FFFFFFu);
  // The native layout: hydration at 4, population at 8, in-sync at 12.
  std::uint8_t raw[24];
  std::memcpy(raw, &out, sizeof raw);
  EXPECT_EQ(raw[4], 2);
  EXPECT_EQ(raw[8], 3);
  EXPECT_EQ(raw[12], 0xFF);
}

// Entry 0 leaves CreationTime unset, so it encodes as the Unix epoch in FILETIME form. Entry 1 has
// an empty identity, so it must encode as null with length 0.
TEST(EncodeTest, CreateEntriesCarryNamesTimesSizeAndIdentityOnlyWhenGiven) {
  CfPlaceholderCreateInfos in(2);
  in[0].RelativeFileName = "Café.txt";
  in[0].FsMetadata.FileSize = 1234;
  in[0].FsMetadata.BasicInfo.LastWriteTime = TimePoint(std::chrono::seconds(1704067200));
  in[0].FsMetadata.BasicInfo.FileAttributes = FileAttributeNormal;
  in[0].FileIdentity = {'/', 'C'};
  in[0].Flags = CfPlaceholderCreateFlagMarkInSync;
  in[1].RelativeFileName = "folder";
  in[1].FsMetadata.BasicInfo.FileAttributes = FileAttributeDirectory;
  in[1].Flags =
      CfPlaceholderCreateFlagMarkInSync | CfPlaceholderCreateFlagDisableOnDemandPopulation;
  CreateInfoBuffers buf;
  ASSERT_FALSE(DllEncode(in, buf));
  ASSERT_EQ(buf.entries.size(), 2u);
  EXPECT_EQ(FromUtf16(buf.entries[0].RelativeFileName), "Café.txt");
  EXPECT_EQ(FromUtf16(buf.entries[1].RelativeFileName), "folder");
  EXPECT_EQ(buf.entries[0].FsMetadata.FileSize, 1234);
  EXPECT_EQ(buf.entries[0].FsMetadata.BasicInfo.LastWriteTime, 133485408000000000);
  EXPECT_EQ(buf.entries[0].FsMetadata.BasicInfo.CreationTime, 116444736000000000);
  EXPECT_EQ(buf.entries[0].FsMetadata.BasicInfo.FileAttributes, FileAttributeNormal);
  // The entry points into in[0]'s identity bytes; in must not be changed or freed before the
  // native call.
  EXPECT_EQ(buf.entries[0].FileIdentity, in[0].FileIdentity.data());
  EXPECT_EQ(buf.entries[0].FileIdentityLength, 2u);
  EXPECT_EQ(buf.entries[1].FileIdentity, nullptr);
  EXPECT_EQ(buf.entries[1].FileIdentityLength, 0u);
  // The two create flags together read as 0x3 in the native record.
  EXPECT_EQ(buf.entries[1].Flags, 0x3u);
}

// After decoding, the test overwrites fileId and the correlation vector. Unchanged values in
// decoded then show that DllDecode deep-copied every array, string and pointed-to record.
TEST(DecodeTest, CallbackInfoIsCopiedOutOfTheNativeRecord) {
  CfCallbackInfo decoded;
  {
    // Everything native lives in this scope only: the decoded record must not point into it.
    std::u16string volume = u"C:", path = u"\\Users\\me\\Drive\\Café.txt", image = u"C:\\app.exe";
    std::uint8_t rootId[3] = {7, 8, 9};
    std::uint8_t fileId[4096];
    for (std::size_t i = 0; i < sizeof fileId; ++i) fileId[i] = static_cast<std::uint8_t>(i);
    CorrelationVector cv;
    cv.Version = 2;
    cv.Vector[128] = 0xAB;
    native::CF_PROCESS_INFO proc{};
    proc.ProcessId = 42;
    proc.ImagePath = image.c_str();
    proc.SessionId = 3;
    native::CF_CALLBACK_INFO n{};
    n.ConnectionKey.Internal = 11;
    n.VolumeDosName = volume.c_str();
    n.VolumeSerialNumber = 77;
    n.SyncRootIdentity = rootId;
    n.SyncRootIdentityLength = 3;
    n.FileIdentity = fileId;
    n.FileIdentityLength = sizeof fileId;
    n.FileSize = 5000;
    n.NormalizedPath = path.c_str();
    n.TransferKey = 99;
    n.PriorityHint = 15;
    n.CorrelationVector = &cv;
    n.ProcessInfo = &proc;
    n.RequestKey = 123;
    decoded = DllDecode(n);
    std::memset(fileId, 0, sizeof fileId);
    cv.Vector[128] = 0;
  }
  EXPECT_EQ(decoded.ConnectionKey.Internal, 11);
  EXPECT_EQ(decoded.VolumeDosName, "C:");
  EXPECT_EQ(decoded.VolumeGuidName, "");
  EXPECT_EQ(decoded.NormalizedPath, "\\Users\\me\\Drive\\Café.txt");
  EXPECT_EQ(decoded.VolumeSerialNumber, 77u);
  EXPECT_EQ(decoded.SyncRootIdentity, (Bytes{7, 8, 9}));
  ASSERT_EQ(decoded.FileIdentity.size(), 4096u);
  // Byte 4095 was set to 4095 cast to uint8_t, which is 0xFF, so this checks the last of the 4096
  // bytes survived.
  EXPECT_EQ(decoded.FileIdentity[4095], 0xFF);
  EXPECT_EQ(decoded.FileSize, 5000);
  EXPECT_EQ(decoded.TransferKey, 99);
  EXPECT_EQ(decoded.PriorityHint, 15);
  EXPECT_EQ(decoded.RequestKey, 123);
  ASSERT_NE(decoded.CorrelationVector, nullptr);
  EXPECT_EQ(decoded.CorrelationVector->Version, 2);
  // Vector[128] was reset to 0 after decoding, so 0xAB here means CorrelationVector points to a
  // copy.
  EXPECT_EQ(decoded.CorrelationVector->Vector[128], 0xAB);
  ASSERT_TRUE(decoded.ProcessInfo.has_value());
  EXPECT_EQ(decoded.ProcessInfo->ProcessId, 42u);
  EXPECT_EQ(decoded.ProcessInfo->ImagePath, "C:\\app.exe");
  // Null native strings (VolumeGuidName, CommandLine) decode as empty strings, not as failures.
  EXPECT_EQ(decoded.ProcessInfo->CommandLine, "");
  EXPECT_EQ(decoded.ProcessInfo->SessionId, 3u);
}

// A zero-initialized record has every pointer null. Decoding must not read through any of them.
TEST(DecodeTest, AbsentPointersGiveEmptyFields) {
  native::CF_CALLBACK_INFO n{};
  // The identity length stays 0, so the non-null pointer must be ignored.
  n.SyncRootIdentity = "x";  // a pointer with length 0 is no identity
  const CfCallbackInfo d = DllDecode(n);
  EXPECT_TRUE(d.SyncRootIdentity.empty());
  EXPECT_TRUE(d.FileIdentity.empty());
  EXPECT_EQ(d.CorrelationVector, nullptr);
  EXPECT_FALSE(d.ProcessInfo.has_value());
  EXPECT_EQ(d.NormalizedPath, "");
}

TEST(DecodeTest, CallbackParameters) {
  native::FetchDataParameters f{};
  f.Flags = 1;
  f.RequiredFileOffset = 4096;
  f.RequiredLength = 131072;
  f.OptionalFileOffset = 0;
  f.OptionalLength = 1 << 20;
  f.LastDehydrationTime = 133485408000000000;
  f.LastDehydrationReason = 2;
  const auto fd = DllDecode(f);
  EXPECT_EQ(fd.Flags, 1u);
  EXPECT_EQ(fd.RequiredFileOffset, 4096);
  EXPECT_EQ(fd.RequiredLength, 131072);
  EXPECT_EQ(fd.OptionalLength, 1 << 20);
  // The FILETIME value is the one from the worked number above, so it decodes back to the same
  // whole second.
  EXPECT_EQ(fd.LastDehydrationTime, TimePoint(std::chrono::seconds(1704067200)));
  EXPECT_EQ(fd.LastDehydrationReason, 2u);

  // One native Path field serves both rename records: it is the target in NotifyRename and the
  // source in the completion.
  const std::u16string target = u"\\Drive\\home\\b.txt";
  native::RenameParameters r{};
  r.Flags = CfCallbackRenameFlagSourceInScope | CfCallbackRenameFlagTargetInScope;
  r.Path = target.c_str();
  EXPECT_EQ(DllDecodeRename(r).TargetPath, "\\Drive\\home\\b.txt");
  // The two in-scope flags together read as 6 and pass through without change.
  EXPECT_EQ(DllDecodeRename(r).Flags, 6u);
  EXPECT_EQ(DllDecodeRenameCompletion(r).SourcePath, "\\Drive\\home\\b.txt");
}

// The buffer is filled with 0xEE past the written data, so any read beyond the stated identity
// length would show up as wrong bytes or a wrong size.
TEST(DecodeTest, StandardInfoReturnsFixedFieldsAndTheWholeIdentity) {
  for (const std::size_t idLen : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
    std::vector<std::uint8_t> buf(native::kStandardInfoRecordSize + 4096, 0xEE);
    native::CF_PLACEHOLDER_STANDARD_INFO fixed{};
    fixed.OnDiskDataSize = 10;
    fixed.ValidatedDataSize = 9;
    fixed.PinState = CfPinStatePinned;
    fixed.InSyncState = CfInSyncStateInSync;
    fixed.FileId = 1234;
    fixed.SyncRootFileId = 5;
    fixed.FileIdentityLength = static_cast<std::uint32_t>(idLen);
    std::memcpy(buf.data(), &fixed, native::kStandardInfoFixedSize);
    // Identity bytes are written from offset 60 of the buffer, where the decoder is expected to
    // find them.
    for (std::size_t i = 0; i < idLen; ++i) buf[60 + i] = static_cast<std::uint8_t>(i * 7);
    const auto info = DecodeStandardInfo(buf.data(), buf.size());
    EXPECT_EQ(info.OnDiskDataSize, 10);
    EXPECT_EQ(info.ValidatedDataSize, 9);
    EXPECT_EQ(info.PinState, CfPinStatePinned);
    EXPECT_EQ(info.InSyncState, CfInSyncStateInSync);
    EXPECT_EQ(info.FileId, 1234);
    EXPECT_EQ(info.SyncRootFileId, 5);
    ASSERT_EQ(info.FileIdentity.size(), idLen);
    if (idLen > 0) {
      // Worked number: for 4096 bytes the last one is 4095 * 7 = 28665, which is 249 after
      // truncation to a byte.
      EXPECT_EQ(info.FileIdentity.back(), static_cast<std::uint8_t>((idLen - 1) * 7));
    }
  }
}

// An answer shorter than the fixed part, or none at all, reads as zero where it says nothing.
TEST(DecodeTest, StandardInfoOfAShortOrMissingBuffer) {
  // A null buffer of size 0 gives all-zero fields and no identity.
  const auto none = DecodeStandardInfo(nullptr, 0);
  EXPECT_EQ(none.OnDiskDataSize, 0);
  EXPECT_EQ(none.FileId, 0);
  EXPECT_TRUE(none.FileIdentity.empty());

  native::CF_PLACEHOLDER_STANDARD_INFO fixed{};
  fixed.OnDiskDataSize = 10;
  fixed.FileId = 1234;
  fixed.FileIdentityLength = 100;
  // The buffer holds only OnDiskDataSize. FileId lies past its end and reads as 0, and the claimed
  // 100 identity bytes are clipped to none.
  std::vector<std::uint8_t> buf(sizeof fixed.OnDiskDataSize);
  std::memcpy(buf.data(), &fixed, buf.size());
  const auto shortOne = DecodeStandardInfo(buf.data(), buf.size());
  EXPECT_EQ(shortOne.OnDiskDataSize, 10);
  EXPECT_EQ(shortOne.FileId, 0);
  EXPECT_TRUE(shortOne.FileIdentity.empty());
}

// The same op record is stamped twice. Only opType changes (to 7 for rename), while structSize
// stays 48 and each parameter record gets its own paramSize (40 and 16).
TEST(StampTest, ExecuteRecordsAreStampedWithSizesAndOperation) {
  CfOperationInfo op;
  CfOperationParametersTransferData t;
  StampTransferData(op, t);
  EXPECT_EQ(op.structSize, 48u);
  EXPECT_EQ(op.opType, CfOperationTypeTransferData);
  EXPECT_EQ(t.paramSize, 40u);
  CfOperationParametersNotifyRename r;
  StampNotifyRename(op, r);
  EXPECT_EQ(op.structSize, 48u);
  EXPECT_EQ(op.opType, 7u);
  EXPECT_EQ(r.paramSize, 16u);
}

// Calls a registered native entry point the way the library does.
void Invoke(const native::CF_CALLBACK_REGISTRATION& entry, const native::CF_CALLBACK_INFO* info,
            const void* params) {
  // Native parameters of any shape are passed through the CF_CALLBACK_PARAMETERS pointer, the same
  // way the library hands them over.
  entry.Callback(info, static_cast<const native::CF_CALLBACK_PARAMETERS*>(params));
}

// The table lists only the handlers that are set, followed by one terminator entry of type
// 0xFFFFFFFF with a null callback.
TEST(CallbackTest, TableListsSetHandlersInOrderAndEnds) {
  CfCallbackRegistration all;
  all.FetchData = [](const CfCallbackInfo*, const CfCallbackParametersFetchData*) {};
  all.CancelFetchData = [](const CfCallbackInfo*, const CfCallbackParametersCancel*) {};
  all.NotifyRename = [](const CfCallbackInfo*, const CfCallbackParametersNotifyRename*) {};
  all.NotifyRenameCompletion = [](const CfCallbackInfo*,
                                  const CfCallbackParametersNotifyRenameCompletion*) {};
  const auto slot = ClaimSlot(all);
  ASSERT_TRUE(slot.has_value());
  const auto table = CallbackTable(all, *slot);
  ASSERT_EQ(table.size(), 5u);
  // The expected order is cancel (2), fetch (0), rename (11) and rename completion (12); it is not
  // sorted by type.
  const std::uint32_t types[] = {2, 0, 11, 12, 0xFFFFFFFF};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(table[i].Type, types[i]) << i;
  EXPECT_EQ(table[4].Callback, nullptr);

  CfCallbackRegistration fetchOnly;
  fetchOnly.FetchData = all.FetchData;
  const auto other = ClaimSlot(fetchOnly);
  ASSERT_TRUE(other.has_value());
  // Each ClaimSlot gives a different slot, and each slot has its own entry points. This is how one
  // native callback finds the handlers of its own registration.
  EXPECT_NE(*other, *slot);
  const auto small = CallbackTable(fetchOnly, *other);
  ASSERT_EQ(small.size(), 2u);
  EXPECT_EQ(small[0].Type, CfCallbackTypeFetchData);
  EXPECT_NE(small[0].Callback, table[1].Callback);  // each slot has entry points of its own
  // Both slots are released so later tests can claim them again.
  ReleaseSlot(*slot);
  ReleaseSlot(*other);
}

// Each entry point decodes the native records into fresh program records before calling the
// handler. A null native pointer reaches the handler as null.
TEST(CallbackTest, EntryPointsDecodeIntoFreshRecordsAndPassAbsentPointersAsAbsent) {
  int fetches = 0;
  std::optional<CfCallbackInfo> gotInfo;
  std::optional<CfCallbackParametersFetchData> gotParams;
  bool sawNullParams = false, sawNullInfo = false;
  const CfCallbackParametersCancel* cancelSeen = nullptr;
  std::string renamedTo, renamedFrom;
  CfCallbackRegistration h;
  h.FetchData = [&](const CfCallbackInfo* i, const CfCallbackParametersFetchData* p) {
    ++fetches;
    if (i != nullptr) gotInfo = *i;
    if (p != nullptr) gotParams = *p;
    sawNullParams = sawNullParams || p == nullptr;
    sawNullInfo = sawNullInfo || i == nullptr;
  };
  h.CancelFetchData = [&](const CfCallbackInfo*, const CfCallbackParametersCancel* p) {
    cancelSeen = p;
  };
  h.NotifyRename = [&](const CfCallbackInfo*, const CfCallbackParametersNotifyRename* p) {
    renamedTo = p->TargetPath;
  };
  h.NotifyRenameCompletion = [&](const CfCallbackInfo*,
                                 const CfCallbackParametersNotifyRenameCompletion* p) {
    renamedFrom = p->SourcePath;
    // The throw checks that the entry point catches exceptions, so none crosses back into the
    // caller.
    throw std::runtime_error("handler fault");  // must not reach the library
  };
  const auto slot = ClaimSlot(h);
  ASSERT_TRUE(slot.has_value());
  const auto table = CallbackTable(h, *slot);
  // The indexes follow the table order checked in the previous test.
  const auto& cancel = table[0];
  const auto& fetch = table[1];

  const std::u16string path = u"\\Drive\\home\\a.txt";
  native::CF_CALLBACK_INFO info{};
  info.NormalizedPath = path.c_str();
  info.RequestKey = 5;
  native::FetchDataParameters fp{};
  fp.RequiredFileOffset = 4096;
  fp.RequiredLength = 8192;
  Invoke(fetch, &info, &fp);
  ASSERT_TRUE(gotInfo && gotParams);
  EXPECT_EQ(gotInfo->NormalizedPath, "\\Drive\\home\\a.txt");
  EXPECT_EQ(gotInfo->RequestKey, 5);
  EXPECT_EQ(gotParams->RequiredFileOffset, 4096);
  EXPECT_EQ(gotParams->RequiredLength, 8192);
  Invoke(fetch, &info, nullptr);
  EXPECT_TRUE(sawNullParams);
  Invoke(fetch, nullptr, &fp);
  EXPECT_TRUE(sawNullInfo);
  EXPECT_EQ(fetches, 3);

  CfCallbackParametersCancel cp{};
  cp.FileOffset = 7;
  Invoke(cancel, &info, &cp);
  // Cancel parameters are passed through as the same pointer, unlike fetch data, which is decoded.
  EXPECT_EQ(cancelSeen, &cp);  // read in place, not copied

  const std::u16string target = u"\\Drive\\home\\b.txt";
  native::RenameParameters rp{};
  rp.Path = target.c_str();
  Invoke(table[2], &info, &rp);
  EXPECT_EQ(renamedTo, "\\Drive\\home\\b.txt");
  EXPECT_NO_THROW(Invoke(table[3], &info, &rp));
  EXPECT_EQ(renamedFrom, "\\Drive\\home\\b.txt");

  ReleaseSlot(*slot);
  // A released slot calls nothing, so the fetch count stays at 3.
  Invoke(fetch, &info, &fp);  // a released slot calls nothing
  EXPECT_EQ(fetches, 3);
}

}  // namespace
}  // namespace cfapi
