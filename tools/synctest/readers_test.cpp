/*
 * Tests the three tree readers one by one: local placeholders, ordinary files and links; the dev
 * server's drive; and a user database. A last test builds the local side and the database by hand
 * for a fixture and checks its agreement report. That report covers missing sides, full agreement,
 * and a change on the server. The expected values pin down the readers' key format, the digest
 * rules for placeholders, and the order and wording of the agreement lines.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/internal/db/itemdb/itemdb.h"
#include "tools/synctest/agreement.h"
#include "tools/synctest/fixture.h"
#include "tools/testkit/server.h"
#include "tools/testkit/testkit.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace synctest {
namespace {

namespace fs = std::filesystem;

// The temporary stream flushes and closes at the end of the statement, so the file is complete
// before the next line runs.
void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

TEST(ReadLocalTreeTest, PlaceholdersOrdinaryFilesAndLinks) {
  testkit::TempDir dir("synclocal");
  const std::string root = dir.Path().string();
  fs::create_directories(dir / "home");
  // A placeholder without data, with the path bytes as its identity.
  cfapi::CfPlaceholderCreateInfos entries(1);
  entries[0].RelativeFileName = "remote.txt";
  entries[0].FsMetadata.FileSize = 7;
  entries[0].FileIdentity =
      cfapi::Bytes{'/', 'h', 'o', 'm', 'e', '/', 'r', 'e', 'm', 'o', 't', 'e', '.', 't', 'x', 't'};
  // Created inside the home directory, so its tree key becomes "/home/remote.txt".
  auto made = cfapi::CfCreatePlaceholders(dir.Join("home"), entries, cfapi::CfCreateFlagNone);
  ASSERT_FALSE(made.Err) << made.Err.Message();
  // An ordinary file converted to a placeholder keeps its data; its identity is stored wide.
  WriteFile(dir / "home" / "up.txt", "uploaded");
  {
    auto h = cfapi::CfOpenFileWithOplock(dir.Join("home/up.txt"), cfapi::CfOpenFileFlagWriteAccess);
    ASSERT_TRUE(h) << h.error().Message();
    // The handle's block ends here, closing it before the tree is read.
    ASSERT_FALSE(cfapi::CfConvertToPlaceholder(h->Get(), "/home/up.txt", cfapi::CfConvertFlagNone));
  }
  WriteFile(dir / "home" / "plain.txt", "plain");
  // A symlink to a directory must come back as a link only, without its target's contents.
  ASSERT_EQ(::symlink("/etc", dir.Join("home/link").c_str()), 0);

  auto tree = ReadLocalTree(root);
  ASSERT_TRUE(tree) << tree.error().Message();
  // Five entries: /home, remote.txt, up.txt, plain.txt and link; the root has no entry.
  ASSERT_EQ(tree->size(), 5u);
  const Item& remote = tree->at("/home/remote.txt");
  EXPECT_TRUE(remote.placeholder);
  EXPECT_EQ(remote.size, 7u);
  EXPECT_EQ(remote.digest, "") << "no data on disk, so no digest of zeros";
  EXPECT_EQ(remote.identity, "/home/remote.txt");
  const Item& up = tree->at("/home/up.txt");
  EXPECT_TRUE(up.placeholder);
  EXPECT_EQ(up.digest, Md5Hex("uploaded"));
  EXPECT_EQ(up.identity, "/home/up.txt");
  const Item& plain = tree->at("/home/plain.txt");
  EXPECT_FALSE(plain.placeholder);
  EXPECT_EQ(plain.digest, Md5Hex("plain"));
  EXPECT_TRUE(tree->at("/home/link").link);
  EXPECT_TRUE(tree->at("/home").dir);
}

TEST(ReadRemoteTreeTest, ListsTheDriveUnderLocalNamesWithEtags) {
  auto server = testkit::DevServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  devserver::Seed seed;
  seed.files = {{"/home/d/a.txt", "alpha"}, {"/home/gone.txt", "x"}};
  // s1 is a folder share with no content, and s2 is a file share whose name carries the .pdf
  // extension.
  seed.shares = {{.id = "s1", .name = "Team", .folder = true, .content = ""},
                 {.id = "s2", .name = "book.pdf", .content = "shared"}};
  seed.trashed = {"/home/gone.txt"};
  ASSERT_FALSE(devserver::Plant((*server)->Server().storage(), seed));
  testkit::RootContext root;
  auto files = api::New((*server)->ApiOptions());
  auto tree = ReadRemoteTree(root.Ctx(), *files);
  ASSERT_TRUE(tree) << tree.error().Message();
  std::vector<std::string> paths;
  for (const auto& [p, item] : *tree) paths.push_back(p);
  // The expected keys show shares listed under their ids (s2 gains its name's extension) and the
  // trashed file under /trash rather than under /home.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/home", "/home/d", "/home/d/a.txt", "/shares", "/shares/s1",
                                      "/shares/s2.pdf", "/trash", "/trash/gone.txt"}));
  EXPECT_EQ(tree->at("/home/d/a.txt").digest, Md5Hex("alpha"));
  EXPECT_EQ(tree->at("/home/d/a.txt").size, 5u);
  EXPECT_EQ(tree->at("/shares/s2.pdf").digest, Md5Hex("shared"));
  EXPECT_TRUE(tree->at("/shares/s1").dir);
}

TEST(ReadDatabaseTreeTest, WalksRecordsFromTheRoot) {
  testkit::TempDir dir("syncdb");
  auto db = itemdb::NewUserDB("A", dir.Join("A"));
  ASSERT_TRUE(db) << db.error().Message();
  model::FileSystemItem folder;
  folder.Dir = true;
  folder.Name = "home";
  model::FileSystemItem file;
  file.Name = "a.txt";
  file.Size = 5;
  file.Etag = Md5Hex("alpha");
  // CommitedNo must be read back as committed false.
  file.Commited = treesync::CommitedFlag::CommitedNo;
  ASSERT_TRUE((*db)->CreateFileSystemItem("/home", folder));
  ASSERT_TRUE((*db)->CreateFileSystemItem("/home/a.txt", file));
  auto tree = ReadDatabaseTree(**db);
  ASSERT_TRUE(tree) << tree.error().Message();
  ASSERT_EQ(tree->size(), 2u);
  EXPECT_TRUE(tree->at("/home").dir);
  EXPECT_EQ(tree->at("/home/a.txt").digest, Md5Hex("alpha"));
  EXPECT_EQ(tree->at("/home/a.txt").size, 5u);
  EXPECT_FALSE(tree->at("/home/a.txt").committed);
  ASSERT_TRUE((*db)->Close());
}

// The fixture's three readers on a server drive and a local side built by hand: agreeing, then
// one change on each side is reported.
TEST(FixtureTest, AgreementOfHandBuiltSides) {
  devserver::Seed seed;
  seed.files = {{"/home/a.txt", "alpha"}};
  auto f = Fixture::Start({.seed = seed});
  ASSERT_TRUE(f) << f.error().Message();
  Fixture& fx = **f;
  // The sync root lies under the fixture's home directory, in a folder named after the user.
  EXPECT_EQ(fx.Root(), fx.Home() / "Vantoro-Drive" / fx.User());
  std::ifstream token(fx.TokenFile());
  std::string text;
  token >> text;
  EXPECT_EQ(text, fx.Server().Token());
  // The token file must not be readable by other users.
  EXPECT_EQ(fs::status(fx.TokenFile()).permissions() & fs::perms::others_read, fs::perms::none);

  // No sync root and no database yet: both reported, not crashed on.
  auto missing = fx.Agreement();
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_TRUE(missing[0].starts_with("local tree: error listing")) << missing[0];
  EXPECT_TRUE(missing[1].starts_with("database: no item database")) << missing[1];

  // Local side: every top-level folder and the file as placeholders.
  fs::create_directories(fx.Root());
  // Each top-level folder becomes a directory placeholder whose identity is its own path, for
  // example "/home".
  for (const char* top : {"home", "shares", "trash"}) {
    cfapi::CfPlaceholderCreateInfos e(1);
    e[0].RelativeFileName = top;
    e[0].FsMetadata.BasicInfo.FileAttributes = cfapi::FileAttributeDirectory;
    std::string id = std::string("/") + top;
    e[0].FileIdentity.assign(id.begin(), id.end());
    ASSERT_FALSE(cfapi::CfCreatePlaceholders(fx.Root().string(), e, 0).Err);
  }
  ASSERT_FALSE(fx.WriteLocal("/home/a.txt", "alpha"));
  {
    auto h = cfapi::CfOpenFileWithOplock((fx.Root() / "home/a.txt").string(),
                                         cfapi::CfOpenFileFlagWriteAccess);
    ASSERT_TRUE(h);
    ASSERT_FALSE(cfapi::CfConvertToPlaceholder(h->Get(), "/home/a.txt", 0));
  }
  {
    // This is the same folder as Root(), so the fixture finds the database there.
    auto db = itemdb::NewUserDB(fx.User(), (fx.Home() / "Vantoro-Drive" / fx.User()).string());
    ASSERT_TRUE(db) << db.error().Message();
    for (const char* top : {"/home", "/shares", "/trash"}) {
      model::FileSystemItem folder;
      folder.Dir = true;
      // Skipping the first character drops the slash: "/home" gives "home".
      folder.Name = top + 1;
      ASSERT_TRUE((*db)->CreateFileSystemItem(top, folder));
    }
    model::FileSystemItem file;
    file.Name = "a.txt";
    file.Size = 5;
    file.Etag = Md5Hex("alpha");
    ASSERT_TRUE((*db)->CreateFileSystemItem("/home/a.txt", file));
    ASSERT_TRUE((*db)->Close());
  }
  // An empty list means the local tree, the database and the server all agree.
  EXPECT_EQ(fx.Agreement(), std::vector<std::string>{});

  // Another device edits the file: the local side and the database now disagree with it.
  ASSERT_FALSE(fx.WriteRemote("/home/a.txt", "gamma!"));
  auto lines = fx.Agreement();
  // "gamma!" is 6 bytes against 5 for "alpha". The local side reports only its size, while the
  // database reports both its size and its etag.
  EXPECT_EQ(lines, (std::vector<std::string>{"/home/a.txt: local size 5 but remote size 6",
                                             "/home/a.txt: database size 5 but remote size 6",
                                             "/home/a.txt: database etag " + Md5Hex("alpha") +
                                                 " but remote etag " + Md5Hex("gamma!")}));
}

}  // namespace
}  // namespace synctest
