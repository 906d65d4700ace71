/*
 * Unit tests of the agreement check and its helpers. Sides builds three trees that agree, and each
 * case changes one side. The test then expects Disagreements to report a line beginning with the
 * given text. Further tests cover the scope and local-only rules, the identity option, and the
 * digest and identity conversions.
 */
#include "tools/synctest/agreement.h"

#include <gtest/gtest.h>

namespace synctest {
namespace {

// Both digests come from Md5Hex itself, so expected messages use the same hex form that the check
// prints.
const std::string kA = Md5Hex("alpha");
const std::string kB = Md5Hex("beta");

Item Folder() {
  return {.dir = true};
}
Item RemoteFile(const std::string& digest, std::uint64_t size) {
  return {.size = size, .digest = digest};
}
// Local items are placeholders whose identity is their own path, which is what the default rules
// demand.
Item LocalFolder(const std::string& path) {
  return {.dir = true, .placeholder = true, .identity = path};
}
// A placeholder whose data is on disk (digest known) or not (digest empty).
Item LocalFile(const std::string& path, const std::string& digest, std::uint64_t size) {
  return {.size = size, .digest = digest, .placeholder = true, .identity = path};
}
Item DbFile(const std::string& etag, std::uint64_t size, bool committed = true) {
  return {.size = size, .digest = etag, .committed = committed};
}

// Three sides that agree: a folder, a hydrated file, a placeholder without data.
struct Sides {
  // "/home/b.txt" has an empty local digest, like a placeholder without data. Its remote digest kB
  // differs, yet no line follows, because content is compared only for data on disk.
  Tree local{{"/home", LocalFolder("/home")},
             {"/home/docs", LocalFolder("/home/docs")},
             {"/home/docs/a.txt", LocalFile("/home/docs/a.txt", kA, 5)},
             {"/home/b.txt", LocalFile("/home/b.txt", "", 4)}};
  Tree remote{{"/home", Folder()},
              {"/home/docs", Folder()},
              {"/home/docs/a.txt", RemoteFile(kA, 5)},
              {"/home/b.txt", RemoteFile(kB, 4)}};
  Tree db{{"/home", Folder()},
          {"/home/docs", Folder()},
          {"/home/docs/a.txt", DbFile(kA, 5)},
          {"/home/b.txt", DbFile(kB, 4)}};
};

TEST(AgreementTest, AgreeingSidesHaveNoDisagreement) {
  Sides s;
  EXPECT_TRUE(Disagreements(s.local, s.remote, s.db).empty());
  // Items outside the synchronised part and local-only items are not disagreements.
  s.local["/other"] = Folder();
  // Neither "/other" nor "/secret" lies below "/home", "/shares" or "/trash", so these extras are
  // ignored.
  s.remote["/secret"] = Folder();
  s.local["/home/a (Local Conflict).txt"] = {.size = 3, .digest = kB};
  // This uncommitted record with an empty etag goes unreported. Database records are compared only
  // for paths the server lists, and the database sweep skips local-only paths.
  s.db["/home/a (Local Conflict).txt"] = DbFile("", 3, false);
  // The exact base name "desktop.ini" is local-only, so this extra local file is allowed.
  s.local["/shares/desktop.ini"] = {.size = 10, .digest = kB};
  EXPECT_TRUE(Disagreements(s.local, s.remote, s.db).empty());
}

struct Case {
  const char* name;
  std::function<void(Sides&)> change;
  std::string expected;  // the start of a line of the result
  // Default rules apply unless a case sets its own; only the ignored-name case does.
  Rules rules = {};
};

// Each case changes one thing in a fresh Sides, so changes never carry over between cases.
const Case kCases[] = {
    {"RemoteFileMissingLocally", [](Sides& s) { s.local.erase("/home/b.txt"); },
     "/home/b.txt: missing locally"},
    {"LocalFileNeverUploaded",
     [](Sides& s) { s.local["/home/new.txt"] = {.size = 1, .digest = kA}; },
     "/home/new.txt: only local"},
    {"HydratedContentDiffers", [](Sides& s) { s.local["/home/docs/a.txt"].digest = kB; },
     "/home/docs/a.txt: local content " + kB + " but remote content " + kA},
    {"SizeDiffers", [](Sides& s) { s.local["/home/b.txt"].size = 9; },
     "/home/b.txt: local size 9 but remote size 4"},
    {"FolderWhereFileIs", [](Sides& s) { s.local["/home/b.txt"] = LocalFolder("/home/b.txt"); },
     "/home/b.txt: local folder but remote file"},
    {"LinkWhereFolderIs", [](Sides& s) { s.local["/home/docs"] = {.link = true}; },
     "/home/docs: local link but remote folder"},
    {"WrongIdentity", [](Sides& s) { s.local["/home/b.txt"].identity = "/home/c.txt"; },
     "/home/b.txt: placeholder identity is \"/home/c.txt\""},
    {"NotAPlaceholder", [](Sides& s) { s.local["/home/docs/a.txt"].placeholder = false; },
     "/home/docs/a.txt: local item is not a placeholder"},
    {"MissingInDatabase", [](Sides& s) { s.db.erase("/home/docs"); },
     "/home/docs: missing in the database"},
    {"DatabaseUncommitted", [](Sides& s) { s.db["/home/b.txt"].committed = false; },
     "/home/b.txt: database record is not committed"},
    {"DatabaseEtagStale", [](Sides& s) { s.db["/home/b.txt"].digest = kA; },
     "/home/b.txt: database etag " + kA + " but remote etag " + kB},
    {"DatabaseKeepsDeletedItem", [](Sides& s) { s.db["/home/gone"] = Folder(); },
     "/home/gone: only in the database"},
    {"ConflictCopyUploaded",
     [](Sides& s) { s.remote["/home/a (Local Conflict).txt"] = RemoteFile(kA, 5); },
     "/home/a (Local Conflict).txt: on the server although it must stay local"},
    {"DesktopIniUploaded", [](Sides& s) { s.remote["/home/desktop.ini"] = RemoteFile(kA, 5); },
     "/home/desktop.ini: on the server although it must stay local"},
    {"IgnoredRemoteNameShownLocally",
     [](Sides& s) {
       // Without the remoteIgnored rule below, these two entries would be reported as missing in
       // the database. With it, the local copy is reported and the missing database entry is not.
       s.remote["/home/a:b"] = RemoteFile(kA, 5);
       s.local["/home/a:b"] = LocalFile("/home/a:b", kA, 5);
     },
     "/home/a:b: ignored remote item exists locally",
     {.remoteIgnored = [](std::string_view p) { return p.find(':') != std::string_view::npos; }}},
    {"TrashIsSynchronisedToo", [](Sides& s) { s.remote["/trash/old.txt"] = RemoteFile(kA, 5); },
     "/trash/old.txt: missing locally"},
};

TEST(AgreementTest, EachKindOfDisagreementIsReported) {
  for (const auto& c : kCases) {
    Sides s;
    c.change(s);
    auto lines = Disagreements(s.local, s.remote, s.db, c.rules);
    bool found = false;
    // Matching by prefix lets a case pass even when its change also yields other lines.
    for (const auto& line : lines) found = found || line.starts_with(c.expected);
    EXPECT_TRUE(found) << c.name << ": expected \"" << c.expected << "\" in:\n"
                       << testing::PrintToString(lines);
  }
}

TEST(AgreementTest, IdentityRuleCanBeLeftOutAfterRenames) {
  Sides s;
  // A placeholder renamed by the user keeps the identity it was made with.
  s.local["/home/b.txt"].identity = "/home/old-b.txt";
  // This item is not a placeholder, so under the else-if its identity is never checked. Its line
  // is reported with or without the identity rule.
  s.local["/home/docs/a.txt"].placeholder = false;
  const auto lines = Disagreements(s.local, s.remote, s.db, {.requireIdentity = false});
  EXPECT_EQ(lines, std::vector<std::string>{"/home/docs/a.txt: local item is not a placeholder"});
  // Under default rules, the stale identity of b.txt adds the second line.
  EXPECT_EQ(Disagreements(s.local, s.remote, s.db).size(), 2u);
}

TEST(AgreementTest, ScopeAndLocalOnlyRules) {
  EXPECT_TRUE(InSyncScope("/home"));
  EXPECT_TRUE(InSyncScope("/shares/s1/x"));
  EXPECT_TRUE(InSyncScope("/trash/a"));
  EXPECT_FALSE(InSyncScope("/"));
  // "/homework" starts with "/home", but the next character is not '/'.
  EXPECT_FALSE(InSyncScope("/homework"));
  EXPECT_TRUE(Rules::IsLocalOnly("/home/x (Local Conflict).txt"));
  EXPECT_TRUE(Rules::IsLocalOnly("/shares/desktop.ini"));
  EXPECT_FALSE(Rules::IsLocalOnly("/home/Desktop.ini"));
  EXPECT_FALSE(Rules::IsLocalOnly("/home/desktop.ini.txt"));
}

TEST(AgreementTest, DigestsAndIdentities) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("alpha"), "2c1743a391305fbf367df8e4f069f9f9");
  const std::string path = "/home/é.txt";
  // These UTF-8 bytes have the even length 12 but do not end in two zeros, so they are taken as a
  // byte path.
  std::vector<std::uint8_t> raw(path.begin(), path.end());
  EXPECT_EQ(IdentityText(raw), path);
  // The conversion's form: UTF-16LE with its terminating zero.
  std::vector<std::uint8_t> wide;
  for (char16_t c : std::u16string(u"/home/é.txt")) {
    // Bytes go low first, as in UTF-16LE. 'é' is one unit, so its high byte puts a zero inside the
    // data; detection ignores this because it checks only the end.
    wide.push_back(static_cast<std::uint8_t>(c & 0xFF));
    wide.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  // The terminating zero unit marks this form, and IdentityText drops it.
  wide.push_back(0);
  wide.push_back(0);
  EXPECT_EQ(IdentityText(wide), path);
}

}  // namespace
}  // namespace synctest
