// The Windows binding where cldapi.dll is absent (as under Wine): every operation returns an
// error naming the call, nothing crashes, and nothing is called with a string it cannot pass;
// the binding's own file calls work at any path length.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>

#include "tools/testkit/testkit.h"
#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/cfapi/codec.h"

namespace cfapi {
namespace {

// Loads and frees its own reference, separate from the binding's cached handle.
bool CloudFilesPresent() {
  HMODULE lib = ::LoadLibraryW(L"cldapi.dll");
  if (lib == nullptr) return false;
  ::FreeLibrary(lib);
  return true;
}

TEST(WindowsBindingTest, EveryOperationFailsWithItsOwnMessageWithoutTheLibrary) {
  // Every case below expects the library's lookup to fail, so the test cannot run where the
  // library exists.
  if (CloudFilesPresent()) GTEST_SKIP() << "cldapi.dll is present";
  // Each case pairs the message prefix up to "(0x" with a call. Calls that return a Result yield
  // an empty Error when they unexpectedly succeed, and the ASSERT below catches that.
  const struct {
    const char* prefix;
    std::function<errorx::Error()> call;
  } cases[] = {
      {"Error CfRegisterSyncRoot result nt_status (0x",
       [] { return CfRegisterSyncRoot("C:\\root", CfRegisterFlagUpdate, {}, {}); }},
      {"Error CfConnectSyncRoot result nt_status (0x",
       [] {
         CfCallbackRegistration r;
         r.FetchData = [](const CfCallbackInfo*, const CfCallbackParametersFetchData*) {};
         auto k = CfConnectSyncRoot("C:\\root", r, nullptr, 0x6);
         return k ? errorx::Error{} : k.error();
       }},
      {"Error CfDisconnectSyncRoot result nt_status (0x",
       [] { return CfDisconnectSyncRoot(CfConnectionKey{1}); }},
      {"Error CfCreatePlaceHolders result nt_status (0x",
       [] {
         CfPlaceholderCreateInfos e(1);
         e[0].RelativeFileName = "a.txt";
         return CfCreatePlaceholders("C:\\root", e, 0).Err;
       }},
      {"Error CfConvertToPlaceholdert result nt_status (0x",
       [] { return CfConvertToPlaceholder(nullptr, "/home/a.txt", 1); }},
      {"Error CfUpdatePlaceHolder result nt_status (0x",
       [] { return CfUpdatePlaceholders(nullptr, nullptr, {'/'}, {}, 0x40); }},
      {"Error CfOpenFileWithOplock result nt_status (0x",
       [] {
         auto h = CfOpenFileWithOplock("C:\\root\\a.txt", 3);
         return h ? errorx::Error{} : h.error();
       }},
      {"error CfGetPlaceholderInfo: nt_status (0x",
       [] {
         auto i = CfGetPlaceholderInfo(nullptr);
         return i ? errorx::Error{} : i.error();
       }},
      {"Error CfSetInSyncState result nt_status (0x",
       [] { return CfSetInSyncState(nullptr, 1, 0); }},
      {"Error CfSetPinState result nt_status (0x", [] { return CfSetPinState(nullptr, 1, 0); }},
      {"Error CfHydratePlaceholder nt_status (0x",
       [] {
         // Passes asynchronous=false so the call reaches the entry point lookup instead of being
         // refused as an invalid argument.
         auto r = CfHydratePlaceholder(nullptr, 0, -1, 0, false);
         return r ? errorx::Error{} : r.error();
       }},
      {"ErrorCfDehydratePlaceholder nt_status (0x",
       [] {
         auto r = CfDehydratePlaceholder(nullptr, 0, -1, 0, false);
         return r ? errorx::Error{} : r.error();
       }},
      {"Error CfExecuteTransferData nt_status (0x",
       [] {
         CfOperationInfo op;
         CfOperationParametersTransferData p;
         return CfExecuteTransferData(op, p);
       }},
      {"Error CfExecuteNotifyRename nt_status (0x",
       [] {
         CfOperationInfo op;
         CfOperationParametersNotifyRename p;
         return CfExecuteNotifyRename(op, p);
       }},
      {"Error CfReportProviderProgres result nt_status (0x",
       [] { return CfReportProviderProgress(CfConnectionKey{1}, 2, 10, 5); }},
  };
  // Checks each case in turn: there is an error, its message starts with the prefix, and it
  // carries an HRESULT whose high half is 0x8007.
  for (const auto& c : cases) {
    const errorx::Error err = c.call();
    ASSERT_TRUE(err) << c.prefix;
    EXPECT_TRUE(err.Message().starts_with(c.prefix)) << err.Message();
    const auto code = HRESULT::From(err);
    ASSERT_TRUE(code.has_value()) << c.prefix;
    // The library itself is missing: a Win32 error as an HRESULT.
    EXPECT_EQ(code->Code() & 0xFFFF0000u, 0x80070000u) << err.Message();
  }
  // Returns nothing, so this only shows that it returns without the library.
  CfCloseHandle(nullptr);  // ignores the missing entry point
}

// Not skipped when the library exists, because every case fails before any library lookup.
TEST(WindowsBindingTest, StringsWithAZeroByteNeverReachTheLibrary) {
  // The explicit length of 8 keeps the embedded zero; a constructor given only the literal would
  // stop at it.
  const std::string bad("C:\\ro\0ot", 8);
  EXPECT_TRUE(errorx::Is(CfRegisterSyncRoot(bad, 1, {}, {}), ErrZeroByteInString));
  auto key = CfConnectSyncRoot(bad, {}, nullptr, 0);
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(errorx::Is(key.error(), ErrZeroByteInString));
  CfPlaceholderCreateInfos e(1);
  e[0].RelativeFileName = std::string("a\0b", 3);
  const auto created = CfCreatePlaceholders("C:\\root", e, 0);
  EXPECT_TRUE(errorx::Is(created.Err, ErrZeroByteInString));
  // The names are encoded before the library is resolved, so nothing was processed.
  EXPECT_EQ(created.Processed, 0u);
  EXPECT_TRUE(errorx::Is(CfConvertToPlaceholder(nullptr, bad, 1), ErrZeroByteInString));
  auto open = OpenFileForCfGetPlaceholderInfo(bad);
  ASSERT_FALSE(open.has_value());
  EXPECT_TRUE(errorx::Is(open.error(), ErrZeroByteInString));

  auto oplock = CfOpenFileWithOplock(bad, 0);
  ASSERT_FALSE(oplock.has_value());
  // The oplock call replaces the zero-byte error with an invalid argument under its own message,
  // so it is checked that way instead of with ErrZeroByteInString.
  EXPECT_EQ(oplock.error().Message(), "Error CfOpenFileWithOplock result nt_status (0x80070057)");
  EXPECT_TRUE(ErrInvalidArgument.Is(oplock.error()));
}

// Uses only CreateFileW, so it runs whether or not the library exists.
TEST(WindowsBindingTest, OrdinaryHandlesOpenFilesAndFoldersAndReportMissingOnes) {
  wchar_t dir[MAX_PATH];
  ASSERT_GT(::GetTempPathW(MAX_PATH, dir), 0u);
  // GetTempPathW returns a path that ends in a backslash, so the file name is appended directly.
  const std::wstring file = std::wstring(dir) + L"cfapi-binding-test.txt";
  HANDLE f = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  ::CloseHandle(f);
  const std::string fileUtf8 = FromUtf16(reinterpret_cast<const char16_t*>(file.c_str()));
  const std::string dirUtf8 = FromUtf16(reinterpret_cast<const char16_t*>(dir));
  // The folder opens through the same call as the file, which relies on backup semantics.
  for (const std::string& path : {fileUtf8, dirUtf8}) {
    auto h = OpenFileForCfGetPlaceholderInfo(path);
    ASSERT_TRUE(h.has_value()) << path << ": " << h.error().Message();
    EXPECT_NE(h->Get(), nullptr);
  }
  ::DeleteFileW(file.c_str());
  // Once the file is deleted, opening it again must fail with an error that matches
  // ErrFileNotFound.
  auto missing = OpenFileForCfGetPlaceholderInfo(fileUtf8);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(ErrFileNotFound.Is(missing.error())) << missing.error().Message();
}

// Items below a sync root may lie deeper than MAX_PATH, with names outside ASCII: the binding's
// own file calls reach them there. Reading a placeholder's state needs the library; without it
// the item is still found, and only the library's call fails.
TEST(WindowsBindingTest, OrdinaryHandlesReachItemsPastMaxPath) {
  testkit::TempDir dir("cfapi");
  // A folder path of 400 characters is past the 260-character MAX_PATH, so only the long path form
  // can reach it.
  auto deep = testkit::MakeFolderOfLength(dir.Path(), 400);
  ASSERT_TRUE(deep) << deep.error().Message();
  const std::string name = testkit::LongName(20, ".txt");
  const std::string file = *deep + "\\" + name;
  ASSERT_FALSE(testkit::WriteWholeFile(file, "x"));
  for (const std::string& path : {file, *deep}) {
    auto h = OpenFileForCfGetPlaceholderInfo(path);
    ASSERT_TRUE(h.has_value()) << path << ": " << h.error().Message();
    EXPECT_NE(h->Get(), nullptr);
  }
  auto missing = OpenFileForCfGetPlaceholderInfo(*deep + "\\nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(ErrFileNotFound.Is(missing.error())) << missing.error().Message();

  auto states = FolderStates::Open(*deep);
  ASSERT_TRUE(states.has_value()) << states.error().Message();
  auto notFolder = FolderStates::Open(file);
  ASSERT_FALSE(notFolder.has_value());
  EXPECT_TRUE(ErrInvalidArgument.Is(notFolder.error())) << notFolder.error().Message();
  // The checks below need CfGetPlaceholderInfo to fail, which happens only without the library.
  if (CloudFilesPresent()) return;
  // The entry exists, so the open succeeds and only the library call fails; the wrapped message
  // names that call.
  auto state = states->InSyncState(name);
  ASSERT_FALSE(state.has_value());
  EXPECT_NE(state.error().Message().find("CfGetPlaceholderInfo"), std::string::npos)
      << state.error().Message();
  // A missing entry fails at the open, before the library is needed, and keeps its not-found
  // identity through the wrapping.
  auto gone = states->InSyncState("nope");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(ErrFileNotFound.Is(gone.error())) << gone.error().Message();
}

}  // namespace
}  // namespace cfapi
