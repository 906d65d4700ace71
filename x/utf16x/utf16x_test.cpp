#include "x/utf16x/utf16x.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

struct Case {
  const char* name;
  std::string utf8;
  std::wstring utf16;
};

// Well-formed text in both encodings: each row converts both ways and is valid.
const std::vector<Case> kWellFormed = {
    {"Empty", "", L""},
    {"Ascii", "report 2024.txt", L"report 2024.txt"},
    {"TwoByteLatin", "r\xC3\xA9sum\xC3\xA9", L"r\u00E9sum\u00E9"},
    {"ThreeByteCjk", "\xE6\x96\x87\xE4\xBB\xB6", L"\u6587\u4EF6"},
    {"SurrogatePairEmoji", "a\xF0\x9F\x98\x80z", L"a\xD83D\xDE00z"},
    {"HighestCodePoint", "\xF4\x8F\xBF\xBF", L"\xDBFF\xDFFF"},
    {"LastBeforeSurrogates", "\xED\x9F\xBF", L"\uD7FF"},
    {"FirstAfterSurrogates", "\xEE\x80\x80", L"\uE000"},
    {"EmbeddedZero", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
};

TEST(Utf16xTest, WellFormedTextConvertsBothWays) {
  for (const auto& c : kWellFormed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16x::Widen(c.utf8), c.utf16);
    EXPECT_EQ(utf16x::Narrow(c.utf16), c.utf8);
    EXPECT_TRUE(utf16x::Valid(c.utf8));
  }
}

// Ill-formed UTF-8: each maximal ill-formed part becomes one U+FFFD, and Valid says no.
const std::vector<Case> kIllFormed = {
    {"LoneContinuation", "a\x80z", L"a\uFFFDz"},
    {"ByteNeverInUtf8", "\xFF\xFE", L"\uFFFD\uFFFD"},
    {"OverlongSlash", "\xC0\xAF", L"\uFFFD\uFFFD"},
    {"OverlongThreeByte", "\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},
    {"AboveMaximum", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"TruncatedAtEnd", "ab\xE6\x96", L"ab\uFFFD"},
    {"TruncatedBeforeAscii", "\xF0\x9F\x98z", L"\uFFFDz"},
    {"LeadWithoutFollower", "\xC3 x", L"\uFFFD x"},
};

TEST(Utf16xTest, IllFormedBytesBecomeReplacementCharacters) {
  for (const auto& c : kIllFormed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16x::Widen(c.utf8), c.utf16);
    EXPECT_FALSE(utf16x::Valid(c.utf8));
  }
}

// A Windows name may hold a surrogate without its partner; it must survive a round trip and stay
// apart from every other name.
TEST(Utf16xTest, LoneSurrogatesSurviveTheRoundTrip) {
  const std::vector<std::wstring> names = {
      std::wstring(L"a") + wchar_t(0xD800) + L"b",             // high surrogate alone
      std::wstring(L"a") + wchar_t(0xDC00) + L"b",             // low surrogate alone
      std::wstring(1, wchar_t(0xDBFF)),                        // high at the very end
      std::wstring(L"x") + wchar_t(0xDC00) + wchar_t(0xD800),  // pair in the wrong order
  };
  std::vector<std::string> narrowed;
  for (const auto& w : names) {
    const std::string n = utf16x::Narrow(w);
    EXPECT_FALSE(utf16x::Valid(n)) << "a lone surrogate must not pass as UTF-8";
    EXPECT_EQ(utf16x::Widen(n), w);
    narrowed.push_back(n);
  }
  EXPECT_EQ(narrowed[0],
            "a\xED\xA0\x80"
            "b");
  EXPECT_NE(narrowed[0], narrowed[1]);
  // None of them turned into the replacement character, which would merge distinct names.
  for (const auto& n : narrowed) EXPECT_EQ(n.find("\xEF\xBF\xBD"), std::string::npos) << n;
}

TEST(Utf16xTest, NarrowOfAZeroTerminatedString) {
  EXPECT_EQ(utf16x::Narrow(static_cast<const wchar_t*>(nullptr)), "");
  EXPECT_EQ(utf16x::Narrow(L"caf\u00E9"), "caf\xC3\xA9");
}

// What Windows itself makes of the same text: the wide calls get the name the UTF-8 means.
TEST(Utf16xTest, AgreesWithTheSystemConversionOnWellFormedText) {
  for (const auto& c : kWellFormed) {
    if (c.utf8.empty()) continue;
    SCOPED_TRACE(c.name);
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.utf8.data(),
                                      static_cast<int>(c.utf8.size()), nullptr, 0);
    ASSERT_GT(n, 0);
    std::wstring system(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.utf8.data(),
                        static_cast<int>(c.utf8.size()), system.data(), n);
    EXPECT_EQ(utf16x::Widen(c.utf8), system);
  }
}

// A file whose name has characters outside the basic plane is created and found again through
// the converted name.
TEST(Utf16xTest, NonAsciiFileNameReachesTheFileSystem) {
  wchar_t tmp[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, tmp), 0u);
  const std::string dir = utf16x::Narrow(tmp);
  const std::string path = dir + "utf16x \xC3\xA9\xE6\x96\x87\xF0\x9F\x98\x80.txt";
  HANDLE h = CreateFileW(utf16x::Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW(utf16x::Widen(path).c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  FindClose(find);
  EXPECT_EQ(utf16x::Narrow(data.cFileName), "utf16x \xC3\xA9\xE6\x96\x87\xF0\x9F\x98\x80.txt");
  EXPECT_TRUE(DeleteFileW(utf16x::Widen(path).c_str()));
}

struct PathCase {
  const char* name;
  std::string path;
  std::wstring wide;
};

std::wstring CurrentFolder() {
  std::wstring dir(GetCurrentDirectoryW(0, nullptr), L'\0');
  dir.resize(GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data()));
  return dir;
}

// The long form names the file that the plain form names, resolved as the system resolves it.
TEST(Utf16xTest, WidenPathGivesTheLongFormOfTheSameFile) {
  const std::wstring here = CurrentFolder();
  const std::wstring deep(300, L'd');
  const std::vector<PathCase> cases = {
      {"Empty", "", L""},
      {"DriveAbsolute", "C:\\a\\b.txt", L"\\\\?\\C:\\a\\b.txt"},
      {"SlashesAndDotsResolved", "C:/a/./x/../b.txt", L"\\\\?\\C:\\a\\b.txt"},
      {"TrailingDotsAndBlanksDropped", "C:\\a\\b.txt. .", L"\\\\?\\C:\\a\\b.txt"},
      {"NonAscii", "C:\\Jos\xC3\xA9\\\xE6\x97\xA5\xF0\x9F\x98\x80.txt",
       L"\\\\?\\C:\\Jos\u00E9\\\u65E5\xD83D\xDE00.txt"},
      {"PastMaxPathKeptWhole", "C:\\" + std::string(300, 'd') + "\\f",
       L"\\\\?\\C:\\" + deep + L"\\f"},
      {"Unc", "\\\\server\\share\\a\\b", L"\\\\?\\UNC\\server\\share\\a\\b"},
      {"AlreadyLongIsKept", "\\\\?\\C:\\a/../b", L"\\\\?\\C:\\a/../b"},
      {"DeviceIsKept", "\\\\.\\pipe\\p", L"\\\\.\\pipe\\p"},
      {"Relative", "rel\\f.txt",
       L"\\\\?\\" + here + (here.ends_with(L'\\') ? L"" : L"\\") + L"rel\\f.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16x::WidenPath(c.path), c.wide) << c.name;
  }
}

// Paths that fit MAX_PATH with the names a call makes below them reach it in their plain form
// unchanged; longer ones in the long form of the same file.
TEST(Utf16xTest, WidenPathPastMaxPathChangesOnlyPathsThatDoNotFit) {
  const std::string at259 = "C:\\" + std::string(256, 'a');  // 259 units: the longest that fits
  const std::wstring wide259 = L"C:\\" + std::wstring(256, L'a');
  const std::string at260 = at259 + "b";
  const std::wstring wide260 = wide259 + L"b";
  // One unit outside the Basic Multilingual Plane counts as two.
  const std::string astral = "C:\\" + std::string(255, 'a') + "\xF0\x9F\x98\x80";
  const std::wstring wideAstral = L"C:\\" + std::wstring(255, L'a') + L"\xD83D\xDE00";
  // 203 units in 403 bytes.
  std::string accented = "C:\\";
  for (int i = 0; i < 200; ++i) accented += "\xC3\xA9";
  const std::wstring wideAccented = L"C:\\" + std::wstring(200, L'\u00E9');
  const struct {
    const char* name;
    std::string path;
    std::size_t inside;
    std::wstring wide;
  } cases[] = {
      {"Short", "C:\\a/b\\..\\c", 0, L"C:\\a/b\\..\\c"},
      {"LongestThatFits", at259, 0, wide259},
      {"OneUnitTooLong", at260, 0, L"\\\\?\\" + wide260},
      {"SurrogatePairPassesTheLimit", astral, 0, L"\\\\?\\" + wideAstral},
      {"CountedInUnitsNotBytes", accented, 0, wideAccented},
      {"FitsButNotItsNames", "C:\\root", 253, L"\\\\?\\C:\\root"},
      {"FitsWithItsNames", "C:\\root", 252, L"C:\\root"},
      {"LongUnc", "\\\\server\\share\\" + std::string(250, 'u'), 0,
       L"\\\\?\\UNC\\server\\share\\" + std::wstring(250, L'u')},
      {"LongAlreadyVerbatim", "\\\\?\\" + at260, 0, L"\\\\?\\" + wide260},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16x::WidenPathPastMaxPath(c.path, c.inside), c.wide) << c.name;
  }
}

// Folders and a file whose paths pass MAX_PATH are made, found and removed through the long form.
TEST(Utf16xTest, LongFormReachesPathsPastMaxPath) {
  wchar_t tmp[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, tmp), 0u);
  std::string path = utf16x::Narrow(tmp) + "utf16x-long-" + std::to_string(GetCurrentProcessId());
  std::vector<std::string> made;
  while (utf16x::Widen(path).size() < 2 * MAX_PATH) {
    ASSERT_TRUE(CreateDirectoryW(utf16x::WidenPath(path).c_str(), nullptr)) << GetLastError();
    made.push_back(path);
    path += "\\" + std::string(20, 'x') + "\xC3\xA9\xE6\x97\xA5";  // 22 units, 25 bytes
  }
  const std::string file = made.back() + "\\\xE2\x82\xAC.txt";
  ASSERT_GT(utf16x::Widen(file).size(), static_cast<std::size_t>(MAX_PATH));
  HANDLE h = CreateFileW(utf16x::WidenPath(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW(utf16x::WidenPath(made.back() + "\\*.txt").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE) << GetLastError();
  FindClose(find);
  EXPECT_EQ(utf16x::Narrow(data.cFileName), "\xE2\x82\xAC.txt");
  EXPECT_TRUE(DeleteFileW(utf16x::WidenPath(file).c_str()));
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    EXPECT_TRUE(RemoveDirectoryW(utf16x::WidenPath(*it).c_str())) << *it;
  }
}

}  // namespace
