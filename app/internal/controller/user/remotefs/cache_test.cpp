/*
 * Exercises the cache helpers with gtest: lookup by path elements, the local-name rules under
 * slash and Windows styles, pruning in changedList, and the cache file format. The file tests pin
 * the exact encoded text and its escapes, then decode what was written and encode again to
 * compare, including damaged bytes and years 1 to 9999. Others feed hand-written text with
 * whitespace, escapes and unknown members, and a table of damaged or unsafe inputs that must all
 * fail. folderNode and sampleTree build the trees, and kT0 anchors every expected timestamp.
 */
#include "app/internal/controller/user/remotefs/cache.h"

#include <gtest/gtest.h>

#include <chrono>

namespace remotefs {
namespace {

using namespace std::chrono_literals;

// 2026-12-15T02:33:54Z
const api::Time kT0 =
    api::Time(std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}) + 2h + 33min + 54s;

// Every node gets an empty listing; children go in by name, and emplace keeps the first of a
// repeated name.
cacheNode folderNode(std::vector<std::pair<std::string, cacheNode>> children = {}) {
  auto node = std::make_shared<cacheObject>();
  node->Folder = std::make_shared<api::Folder>();
  for (auto& [name, child] : children) node->Children.emplace(name, child);
  return node;
}

TEST(GetCacheItem, WalksByElements) {
  cacheNode b = folderNode();
  cacheNode a = folderNode({{"b", b}});
  cacheNode doc = folderNode();
  cacheNode root = folderNode({{"a", a}, {"doc", doc}});
  struct Case {
    const char* path;
    const cacheObject* want;
  };
  // "/a//b" stops at a on the empty element; "/do" and "/docs" find nothing because names match
  // whole, not as prefixes of doc.
  const Case cases[] = {
      {"/", root.get()}, {"", root.get()},    {"/a", a.get()},    {"/a/", a.get()},
      {"/a/b", b.get()}, {"/a/b/", b.get()},  {"/a//b", a.get()}, {"/x", nullptr},
      {"/a/x", nullptr}, {"/a/b/c", nullptr}, {"/docs", nullptr}, {"/do", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getCacheItem(root.get(), c.path), c.want) << c.path;
  }
  // A null start gives null whatever the path.
  EXPECT_EQ(getCacheItem(nullptr, "/"), nullptr);
}

TEST(ValidLocalName, RejectsWhatCouldLeaveTheFolder) {
  struct Case {
    std::string name;
    bool slash;
    bool windows;
  };
  // Each case gives the result under slash rules, then under Windows rules: "..x" is fine both
  // ways, "a:b" fails only on Windows, and COM0, CONSOLE and lpt10 are not device names.
  const Case cases[] = {
      {"report.pdf", true, true}, {"..x", true, true},
      {"3f2a.pdf", true, true},   {"", false, false},
      {".", false, false},        {"..", false, false},
      {"a/b", false, false},      {"/", false, false},
      {"a\\b", false, false},     {std::string("a\0b", 3), false, false},
      {"a:b", true, false},       {"what?", true, false},
      {"a*b", true, false},       {"<x>", true, false},
      {"a|b", true, false},       {"q\"", true, false},
      {"tab\there", true, false}, {"trailing.", true, false},
      {"trailing ", true, false}, {"CON", true, false},
      {"nul.txt", true, false},   {"Com1", true, false},
      {"LPT9.log", true, false},  {"aux .txt", true, false},
      {"COM0", true, true},       {"CONSOLE", true, true},
      {"lpt10", true, true},
  };
  for (const auto& c : cases) {
    // Both styles are passed explicitly, so the results do not depend on the host.
    EXPECT_EQ(validLocalName(c.name, filepathx::Style::kSlash), c.slash) << "[" << c.name << "]";
    EXPECT_EQ(validLocalName(c.name, filepathx::Style::kWindows), c.windows)
        << "[" << c.name << "]";
  }
}

TEST(ChangedList, LeavesOutPathsBelowListedFolders) {
  struct Case {
    const char* name;
    std::vector<std::string> added;
    std::vector<std::string> want;
  };
  // SiblingWithLongerName shows that /home/docs is not below /home/doc, since prefixes count by
  // whole elements; ShorterSiblingAfterLonger shows the order added is kept.
  const Case cases[] = {
      {"RootCoversAll", {"/", "/home", "/home/a/b", "/trash"}, {"/"}},
      {"SiblingWithLongerName",
       {"/home/doc", "/home/docs", "/home/doc/x", "/home/docs/y"},
       {"/home/doc", "/home/docs"}},
      {"Repeated", {"/a/b", "/a/b"}, {"/a/b"}},
      {"DeepBelow", {"/a", "/a/b/c/d"}, {"/a"}},
      {"ShorterSiblingAfterLonger", {"/home/docs", "/home/doc"}, {"/home/docs", "/home/doc"}},
  };
  for (const auto& c : cases) {
    changedList list;
    for (const auto& p : c.added) list.add(p);
    EXPECT_EQ(list.paths(), c.want) << c.name;
  }
}

// A small tree with every kind of member: absent optional values, times with and without
// fractions, characters that must be escaped, a sub-folder whose listing was never read.
cacheNode sampleTree(const std::string& fileName = "a<b>&c.txt") {
  auto root = std::make_shared<api::Folder>();
  root->Name = "";
  root->Owner = "dev<&>";
  root->Type = "folder";
  root->CreatedAt = kT0 + 123ms;
  root->ReadOnly = true;
  root->SyncLastModified = kT0 + 500ms;
  api::FolderChild file;
  file.Name = fileName;
  file.Type = "file";
  file.CreatedAt = kT0;
  file.ModifiedAt = kT0 + 10ms;
  file.Shared = true;
  file.Size = 12;
  file.Etag = "e1";
  api::FolderChild docs;
  docs.Name = "docs";
  docs.Type = "folder";
  docs.CreatedAt = kT0;
  docs.ModifiedAt = kT0;
  // A deletion time at midnight, which the expected text shows with no fraction.
  docs.DeletedAt = api::Time(std::chrono::sys_days{std::chrono::year{2026} / 12 / 16});
  docs.OldPath = "/home/docs";
  docs.ID = "x1";
  root->Children = {file, docs};
  auto node = std::make_shared<cacheObject>();
  node->Folder = root;
  // The sub-folder is keyed "x1", the ID of the docs entry, and has no listing, so it encodes with
  // Folder null.
  node->Children.emplace("x1", std::make_shared<cacheObject>());
  return node;
}

TEST(CacheFile, ExactText) {
  const std::string want =
      R"({"Root":{"Folder":{"name":"","owner":"dev\u003c\u0026\u003e","type":"folder",)"
      R"("createdAt":"2026-12-15T02:33:54.123Z","modifiedAt":null,"deletedAt":null,"oldPath":"",)"
      R"("shared":false,"readOnly":true,"syncLastModified":"2026-12-15T02:33:54.5Z","children":[)"
      R"({"name":"a\u003cb\u003e\u0026c.txt","type":"file","createdAt":"2026-12-15T02:33:54Z",)"
      R"("modifiedAt":"2026-12-15T02:33:54.01Z","deletedAt":null,"readOnly":false,"shared":true,)"
      R"("oldPath":"","size":12,"etag":"e1","id":null},)"
      R"({"name":"docs","type":"folder","createdAt":"2026-12-15T02:33:54Z",)"
      R"("modifiedAt":"2026-12-15T02:33:54Z","deletedAt":"2026-12-16T00:00:00Z","readOnly":false,)"
      R"("shared":false,"oldPath":"/home/docs","size":null,"etag":null,"id":"x1"}]},)"
      R"("Children":{"x1":{"Folder":null,"Children":{}}}}})"
      "\n";
  EXPECT_EQ(encodeCache(sampleTree().get()), want);
  EXPECT_EQ(encodeCache(nullptr), "{\"Root\":null}\n");
}

TEST(CacheFile, StringEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Each input goes through Owner. Invalid bytes are replaced one each: 0xFF and the 0xC3 before
  // '(' give two U+FFFD, and the surrogate encoding ED A0 80 gives three. U+2028 and U+2029 are
  // escaped though valid.
  const Case cases[] = {
      {"QuoteAndBackslash", "a\"b\\c", R"("a\"b\\c")"},
      {"ShortControls", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"OtherControls", std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"HtmlCharacters", "<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"Utf8Kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"LineSeparators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"InvalidBytes", "a\xff\xc3(b\xed\xa0\x80", R"("a\ufffd\ufffd(b\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    auto node = std::make_shared<cacheObject>();
    auto f = std::make_shared<api::Folder>();
    f->Owner = c.in;
    node->Folder = f;
    std::string text = encodeCache(node.get());
    EXPECT_NE(text.find("\"owner\":" + c.want + ","), std::string::npos) << c.name << ": " << text;
  }
}

TEST(CacheFile, ReadsBytesThatAreNotUtf8AsTheWriterWritesThem) {
  // The same damaged bytes as in StringEscapes, followed by a valid C3 A9, which must be kept.
  const std::string damaged =
      "{\"Root\":{\"Folder\":{\"owner\":\"a\xff\xc3(b\xed\xa0\x80\xc3\xa9\"}}}";
  auto first = decodeCache(damaged);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(*first && (*first)->Folder);
  const std::string replaced = "\xef\xbf\xbd";
  EXPECT_EQ((*first)->Folder->Owner,
            "a" + replaced + replaced + "(b" + replaced + replaced + replaced + "\xc3\xa9");
  // Encoding the decoded value and decoding that again must give the same text, so the replacement
  // is stable from the first round on.
  const std::string encoded = encodeCache(first->get());
  auto second = decodeCache(encoded);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(encodeCache(second->get()), encoded);
}

TEST(CacheFile, ReadsBackWhatItWrote) {
  // Windows cannot hold "<" or ">" in a local name, so there such a listing is refused and the
  // round trip uses a name Windows can hold that still needs escaping.
  std::string fileName = "a<b>&c.txt";
  if (filepathx::kHostStyle == filepathx::Style::kWindows) {
    auto refused = decodeCache(encodeCache(sampleTree(fileName).get()));
    ASSERT_FALSE(refused);
    // The refusal must come from the listing name check, as its message shows.
    EXPECT_NE(refused.error().Message().find("invalid local name in a listing"), std::string::npos)
        << refused.error().Message();
    fileName = "a&b \u00e9.txt";
  }
  cacheNode tree = sampleTree(fileName);
  auto back = decodeCache(encodeCache(tree.get()));
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE(*back);
  // Comparing the two encodings checks every member at once; the checks below name the fields with
  // absent or fractional values.
  EXPECT_EQ(encodeCache(back->get()), encodeCache(tree.get()));
  const api::Folder& f = *(*back)->Folder;
  EXPECT_FALSE(f.IsChanged(*tree->Folder));
  EXPECT_EQ(f.SyncLastModified, kT0 + 500ms);
  EXPECT_EQ(f.CreatedAt, kT0 + 123ms);
  EXPECT_FALSE(f.ModifiedAt.has_value());
  EXPECT_EQ(f.Children[0].Name, fileName);
  EXPECT_EQ(f.Children[0].Size, 12u);
  EXPECT_FALSE(f.Children[0].ID.has_value());
  EXPECT_EQ(f.Children[1].ID, "x1");
  ASSERT_TRUE((*back)->Children.contains("x1"));
  // The sub-folder without a listing comes back present with a null Folder.
  EXPECT_EQ((*back)->Children.at("x1")->Folder, nullptr);

  // A null Root decodes to success with a null tree, not to an error.
  auto empty = decodeCache("{\"Root\":null}\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, nullptr);
}

TEST(CacheFile, KeepsTimesOfAnyFourDigitYear) {
  using namespace std::chrono;
  auto f = std::make_shared<api::Folder>();
  f->CreatedAt = api::Time(sys_days(year(1) / 1 / 1));
  f->ModifiedAt = api::Time(sys_days(year(1500) / 6 / 30)) + 1500ms;
  // The last millisecond of year 9999: 24h - 1ms after midnight on 31 December, written
  // 23:59:59.999Z.
  f->SyncLastModified = api::Time(sys_days(year(9999) / 12 / 31)) + 24h - 1ms;
  api::FolderChild c;
  c.Name = "old";
  c.CreatedAt = api::Time(sys_days(year(2600) / 1 / 1));
  f->Children = {c};
  auto node = std::make_shared<cacheObject>();
  node->Folder = f;

  const std::string text = encodeCache(node.get());
  for (const char* want :
       {R"("createdAt":"0001-01-01T00:00:00Z")", R"("modifiedAt":"1500-06-30T00:00:01.5Z")",
        R"("syncLastModified":"9999-12-31T23:59:59.999Z")",
        R"("createdAt":"2600-01-01T00:00:00Z")"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
  }
  auto back = decodeCache(text);
  ASSERT_TRUE(back) << back.error().Message();
  const api::Folder& g = *(*back)->Folder;
  EXPECT_EQ(g.CreatedAt, f->CreatedAt);
  EXPECT_EQ(g.ModifiedAt, f->ModifiedAt);
  EXPECT_EQ(g.SyncLastModified, f->SyncLastModified);
  EXPECT_EQ(g.Children.at(0).CreatedAt, c.CreatedAt);
}

TEST(CacheFile, ReadsWhitespaceEscapesAndUnknownMembers) {
  const std::string text = R"( { "Version": [1, {"x": null}, -2.5e3, true],
    "Root" : { "Extra": "skip \" me", "Folder" : { "name" : "caf\u00e9 \ud83d\ude00 a\/b",
      "syncLastModified": "2026-12-15T03:33:54.25+01:00", "children" : null },
      "Children" : { "x" : null, "y" : { } } } }
  )";
  auto root = decodeCache(text);
  ASSERT_TRUE(root) << root.error().Message();
  ASSERT_TRUE(*root);
  const api::Folder& f = *(*root)->Folder;
  EXPECT_EQ(f.Name, "caf\xc3\xa9 \xf0\x9f\x98\x80 a/b");
  // 03:33:54.25+01:00 is 02:33:54.25Z, which is kT0 + 250 ms.
  EXPECT_EQ(f.SyncLastModified, kT0 + 250ms);
  EXPECT_TRUE(f.Children.empty());
  // "x": null is dropped, while the empty object for y gives a node without a listing.
  EXPECT_FALSE((*root)->Children.contains("x"));
  ASSERT_TRUE((*root)->Children.contains("y"));
  EXPECT_EQ((*root)->Children.at("y")->Folder, nullptr);
}

TEST(CacheFile, RejectsDamagedOrUnsafeContent) {
  const std::string full = encodeCache(sampleTree().get());
  struct Case {
    const char* name;
    std::string text;
  };
  // TooDeep nests 1100 tree levels, past the reader's limit of 1000; NegativeSize fails because
  // sizes take digits only; DotDotFolder and SlashInFolderName fail on the sub-folder name check;
  // SlashInListing must fail though its entry name is a plain x.
  const Case cases[] = {
      {"Empty", ""},
      {"NotJSON", "garbage"},
      {"Truncated", full.substr(0, full.size() / 2)},
      {"RootNotObject", R"({"Root":5})"},
      {"TopNotObject", R"([1,2])"},
      {"TrailingText", R"({"Root":null} x)"},
      {"NegativeSize",
       R"({"Root":{"Folder":{"children":[{"name":"x","type":"file","size":-1}]},"Children":{}}})"},
      {"RawControlInString", "{\"Root\":{\"Folder\":{\"name\":\"a\nb\"}}}"},
      {"TooDeep",
       [] {
         std::string t = "{\"Root\":";
         for (int i = 0; i < 1100; ++i) t += "{\"Children\":{\"a\":";
         t += "null";
         for (int i = 0; i < 1100; ++i) t += "}}";
         return t + "}";
       }()},
      {"ChildrenNotObject", R"({"Root":{"Folder":null,"Children":[]}})"},
      {"WrongMemberType", R"({"Root":{"Folder":{"shared":"yes"},"Children":{}}})"},
      {"BadTime", R"({"Root":{"Folder":{"syncLastModified":"yesterday"},"Children":{}}})"},
      {"DotDotFolder", R"({"Root":{"Folder":null,"Children":{"..":{"Folder":null}}}})"},
      {"SlashInFolderName", R"({"Root":{"Folder":null,"Children":{"a/b":{"Folder":null}}}})"},
      {"SlashInListing",
       R"({"Root":{"Folder":{"children":[{"name":"x","type":"file","id":"../y"}]},"Children":{}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decodeCache(c.text)) << c.name;
  }
}

}  // namespace
}  // namespace remotefs
