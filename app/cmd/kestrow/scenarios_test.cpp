// End-to-end scenarios: the `kestrow` program synchronising a planted drive of a development
// server in a temporary home folder. Each scenario starts the client, waits for its first
// complete synchronisation, makes its change (on the local side, on the server, or both, with
// faults armed on the server where it says so), waits until the client has carried the change
// over, checks what the scenario is about while the client still runs (reading local files as
// any program does), stops it as Ctrl-C does, and ends with the one assertion that matters: the
// local tree, the remote tree and the item database agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tools/devserver/seed.h"
#include "tools/synctest/fixture.h"

namespace kestrow {
namespace {

namespace fs = std::filesystem;
using synctest::Fixture;

using Client = const synctest::Process*;

// Where the scenario's change happens relative to the running client.
enum class When {
  kNothing,       // first synchronisation only
  kWhileRunning,  // the client watches while the change is made
  kWhileStopped,  // the client is stopped for the change and started again
};

struct Scenario {
  std::string name;
  When when = When::kWhileRunning;
  // Before the first start of the client: faults, extra items on the server.
  std::function<void(Fixture&)> prepare = [](Fixture&) {};
  // The change; client is the running client (null while it is stopped), whose output offset
  // is taken before the change.
  std::function<void(Fixture&, Client client)> change = [](Fixture&, Client) {};
  // Checks while the client still runs, after the change has been carried over.
  std::function<void(Fixture&)> check = [](Fixture&) {};
  synctest::Rules rules{};
};

// Fails the test from inside a lambda when an operation of the harness failed.
void Must(const errorx::Error& err) {
  ASSERT_FALSE(err) << err.Message();
}

std::string Local(Fixture& f, const std::string& path) {
  auto text = f.ReadLocal(path);
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : std::string("<unreadable>");
}

std::string Remote(Fixture& f, const std::string& path) {
  auto text = f.ReadRemote(path);
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : std::string("<missing>");
}

void Rename(Fixture& f, const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(f.Root() / from.substr(1), f.Root() / to.substr(1), ec);
  ASSERT_FALSE(ec) << from << " -> " << to << ": " << ec.message();
}

void RemoteMove(Fixture& f, const std::string& path, const std::string& parent,
                const std::string& name) {
  auto moved = f.Storage().Move(path, parent, name);
  ASSERT_TRUE(moved) << path << ": " << moved.error().message;
}

// The requests that changed something on the server since the journal was last cleared, as
// "METHOD /path", sorted.
std::vector<std::string> ServerChanges(Fixture& f) {
  std::vector<std::string> out;
  for (const auto& e : f.Server().Server().journal().Entries()) {
    if (e.method != "GET" && e.method != "HEAD") out.push_back(e.method + " " + e.path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void ClearServerJournal(Fixture& f) {
  f.Server().Server().journal().Clear();
}

// A text of n bytes that differs at every position of a 251-byte period, so that a cut or a
// zero-filled range shows in a comparison.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i % 251) % 26);
  return s;
}

// The listing of "/home" as the server gives it, with entries whose names no client may use.
std::string HostileHomeListing(Fixture& f) {
  auto meta = f.Storage().Metadata("/home");
  EXPECT_TRUE(meta);
  auto j = nlohmann::json::parse(*meta);
  const char* const kTimes = "2026-01-01T00:00:00Z";
  for (const std::string& name :
       {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
        std::string("..\\escape"), std::string("x\0y", 3)}) {
    j["children"].push_back({{"name", name},
                             {"type", "file"},
                             {"size", 4},
                             {"etag", "0"},
                             {"createdAt", kTimes},
                             {"modifiedAt", kTimes}});
  }
  j["children"].push_back(
      {{"name", ".."}, {"type", "folder"}, {"createdAt", kTimes}, {"modifiedAt", kTimes}});
  return j.dump();
}

const std::string kUp = "changed on this device\n";
const std::string kDown = "changed on the server\n";

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> v;
  v.push_back(
      {.name = "FirstSyncOfAPopulatedDrive", .when = When::kNothing, .check = [](Fixture& f) {
         // Every file opens with its server content (the trash's files are never downloaded).
         auto remote = f.Remote();
         ASSERT_TRUE(remote);
         int files = 0;
         for (const auto& [path, item] : *remote) {
           if (item.dir || !synctest::InSyncScope(path) || path.starts_with("/trash/")) continue;
           EXPECT_EQ(Local(f, path), Remote(f, path)) << path;
           ++files;
         }
         EXPECT_GE(files, 6);
       }});
  v.push_back({.name = "LocalCreate",
               .change =
                   [](Fixture& f, Client) {
                     Must(f.WriteLocal("/home/Documents/new.txt", kUp));
                     Must(f.WriteLocal("/home/New folder/inner/deep.txt", "deep\n"));
                     Must(f.WriteLocal("/home/Documents/empty-new.txt", ""));
                   },
               .check =
                   [](Fixture& f) {
                     EXPECT_EQ(Remote(f, "/home/Documents/new.txt"), kUp);
                     EXPECT_EQ(Remote(f, "/home/New folder/inner/deep.txt"), "deep\n");
                     EXPECT_EQ(Remote(f, "/home/Documents/empty-new.txt"), "");
                   }});
  v.push_back(
      {.name = "LocalEdit",
       .change = [](Fixture& f, Client) { Must(f.WriteLocal("/home/Documents/letter.txt", kUp)); },
       .check = [](Fixture& f) { EXPECT_EQ(Remote(f, "/home/Documents/letter.txt"), kUp); }});
  // A local deletion moves the item into the server's trash (one move, never a deletion for
  // good), and the trash then shows it locally too.
  v.push_back({.name = "LocalDelete",
               .change =
                   [](Fixture& f, Client) {
                     ClearServerJournal(f);
                     fs::remove(f.Root() / "home/Documents/report.csv");
                   },
               .check =
                   [](Fixture& f) {
                     EXPECT_FALSE(f.RemoteExists("/home/Documents/report.csv"));
                     EXPECT_EQ(Remote(f, "/trash/report.csv"), "quarter,amount\nQ1,100\nQ2,250\n");
                     EXPECT_EQ(ServerChanges(f),
                               std::vector<std::string>{"PATCH /home/Documents/report.csv"});
                   }});
  // A folder goes into the trash as a whole, with its content inside it.
  v.push_back({.name = "LocalFolderDelete",
               .change =
                   [](Fixture& f, Client) {
                     ClearServerJournal(f);
                     fs::remove_all(f.Root() / "home/Projects");
                   },
               .check =
                   [](Fixture& f) {
                     EXPECT_FALSE(f.RemoteExists("/home/Projects"));
                     EXPECT_FALSE(f.RemoteExists("/home/Projects/kestrow/notes/big.log"));
                     EXPECT_TRUE(f.RemoteExists("/trash/Projects/kestrow/notes/big.log"));
                     EXPECT_EQ(ServerChanges(f), std::vector<std::string>{"PATCH /home/Projects"});
                   }});
  // Renames and moves are one move each on the server, never a deletion and a new upload. A
  // moved placeholder keeps the identity it was made with.
  v.push_back(
      {.name = "LocalRename",
       .change =
           [](Fixture& f, Client) {
             ClearServerJournal(f);
             Rename(f, "/home/README.txt", "/home/READ ME.txt");
           },
       .check =
           [](Fixture& f) {
             EXPECT_FALSE(f.RemoteExists("/home/README.txt"));
             EXPECT_EQ(Remote(f, "/home/READ ME.txt"), "Welcome to your Vantoro Kestrow drive.\n");
             EXPECT_EQ(Local(f, "/home/READ ME.txt"), "Welcome to your Vantoro Kestrow drive.\n");
             EXPECT_EQ(ServerChanges(f), std::vector<std::string>{"PATCH /home/README.txt"});
           },
       .rules = {.requireIdentity = false}});
  v.push_back({.name = "LocalMove",
               .change =
                   [](Fixture& f, Client) {
                     ClearServerJournal(f);
                     Rename(f, "/home/Documents/letter.txt", "/home/Pictures/letter.txt");
                     Rename(f, "/home/Projects", "/home/Documents/Projects");
                   },
               .check =
                   [](Fixture& f) {
                     EXPECT_FALSE(f.RemoteExists("/home/Documents/letter.txt"));
                     EXPECT_EQ(Remote(f, "/home/Pictures/letter.txt"),
                               "Dear reader,\nthis file came from the server.\n");
                     EXPECT_FALSE(f.RemoteExists("/home/Projects"));
                     EXPECT_TRUE(f.RemoteExists("/home/Documents/Projects/kestrow/notes/big.log"));
                     EXPECT_EQ(ServerChanges(f),
                               (std::vector<std::string>{"PATCH /home/Documents/letter.txt",
                                                         "PATCH /home/Projects"}));
                   },
               .rules = {.requireIdentity = false}});
  // As `mkdir Archive && mv letter.txt Archive/` does it: the move comes before the client has
  // seen the new folder, so the server has no "/home/Archive" yet when it is asked to move the
  // file there. A move the server refuses is undone on disk: the file is back where it was, on
  // both sides and readable, and the new folder is created on the server.
  v.push_back({.name = "LocalMoveIntoAFolderMadeAMomentBefore",
               .change =
                   [](Fixture& f, Client) {
                     std::error_code ec;
                     fs::create_directory(f.Root() / "home/Archive", ec);
                     ASSERT_FALSE(ec) << ec.message();
                     Rename(f, "/home/Documents/letter.txt", "/home/Archive/letter.txt");
                   },
               .check =
                   [](Fixture& f) {
                     const std::string letter = "Dear reader,\nthis file came from the server.\n";
                     EXPECT_EQ(Remote(f, "/home/Documents/letter.txt"), letter);
                     EXPECT_EQ(Local(f, "/home/Documents/letter.txt"), letter);
                     EXPECT_TRUE(f.RemoteExists("/home/Archive"));
                     EXPECT_FALSE(f.RemoteExists("/home/Archive/letter.txt"));
                     EXPECT_FALSE(f.LocalExists("/home/Archive/letter.txt"));
                   }});
  v.push_back({.name = "RemoteCreate",
               .change =
                   [](Fixture& f, Client) {
                     Must(f.WriteRemote("/home/Documents/from-server.txt", kDown));
                     auto made = f.Storage().CreateFolder("/home/Made remotely");
                     ASSERT_TRUE(made);
                     Must(f.WriteRemote("/home/Made remotely/inside.bin", Pattern(300 * 1024)));
                   },
               .check =
                   [](Fixture& f) {
                     EXPECT_EQ(Local(f, "/home/Documents/from-server.txt"), kDown);
                     EXPECT_TRUE(Local(f, "/home/Made remotely/inside.bin") == Pattern(300 * 1024));
                   }});
  v.push_back({.name = "RemoteEdit",
               .change = [](Fixture& f, Client) { Must(f.WriteRemote("/home/README.txt", kDown)); },
               .check = [](Fixture& f) { EXPECT_EQ(Local(f, "/home/README.txt"), kDown); }});
  v.push_back({.name = "RemoteDelete",
               .change =
                   [](Fixture& f, Client) {
                     RemoteMove(f, "/home/Documents/report.csv", "/trash", "");
                     RemoteMove(f, "/home/Pictures", "/trash", "");
                   },
               .check =
                   [](Fixture& f) {
                     EXPECT_FALSE(f.LocalExists("/home/Documents/report.csv"));
                     EXPECT_FALSE(f.LocalExists("/home/Pictures"));
                     EXPECT_TRUE(f.LocalExists("/trash/report.csv"));
                   }});
  v.push_back({.name = "RemoteMove",
               .change =
                   [](Fixture& f, Client) {
                     RemoteMove(f, "/home/Documents/letter.txt", "/home/Pictures", "moved.txt");
                   },
               .check =
                   [](Fixture& f) {
                     EXPECT_FALSE(f.LocalExists("/home/Documents/letter.txt"));
                     EXPECT_EQ(Local(f, "/home/Pictures/moved.txt"),
                               "Dear reader,\nthis file came from the server.\n");
                   }});
  v.push_back({.name = "BothSidesEditGiveAConflictCopy",
               .when = When::kWhileStopped,
               .change =
                   [](Fixture& f, Client) {
                     Must(f.WriteLocal("/home/Documents/report.csv", kUp));
                     Must(f.WriteRemote("/home/Documents/report.csv", kDown));
                   },
               .check =
                   [](Fixture& f) {
                     EXPECT_EQ(Remote(f, "/home/Documents/report.csv"), kDown);
                     EXPECT_EQ(Local(f, "/home/Documents/report.csv"), kDown);
                     EXPECT_EQ(Local(f, "/home/Documents/report (Local Conflict).csv"), kUp);
                     EXPECT_FALSE(f.RemoteExists("/home/Documents/report (Local Conflict).csv"));
                   }});
  v.push_back({.name = "OfflineEditsThenReconnect",
               .change =
                   [](Fixture& f, Client client) {
                     const std::size_t mark = client->Output().size();
                     f.Server().Stop();
                     Must(f.WriteLocal("/home/Documents/offline.txt", kUp));
                     Must(f.WriteLocal("/home/README.txt", kUp));
                     fs::remove(f.Root() / "home/Pictures/notes.md");
                     // The client notices the edits and fails to carry them over.
                     EXPECT_TRUE(client->WaitForOutput("error: ", std::chrono::seconds(60), mark))
                         << client->Output().substr(mark);
                     Must(f.Server().Restart());
                   },
               .check =
                   [](Fixture& f) {
                     EXPECT_EQ(Remote(f, "/home/Documents/offline.txt"), kUp);
                     EXPECT_EQ(Remote(f, "/home/README.txt"), kUp);
                     EXPECT_FALSE(f.RemoteExists("/home/Pictures/notes.md"));
                   }});
  v.push_back({.name = "ServerErrorStormDuringUpload",
               .change =
                   [](Fixture& f, Client) {
                     f.Faults().FailNext("/home/Documents/stormy.txt", 503, 6);
                     f.Faults().FailNext("/home/Documents/letter.txt", 500, 6);
                     Must(f.WriteLocal("/home/Documents/stormy.txt", kUp));
                     Must(f.WriteLocal("/home/Documents/letter.txt", kUp));
                   },
               .check =
                   [](Fixture& f) {
                     EXPECT_EQ(Remote(f, "/home/Documents/stormy.txt"), kUp);
                     EXPECT_EQ(Remote(f, "/home/Documents/letter.txt"), kUp);
                   }});
  v.push_back(
      {.name = "ServerErrorStormDuringDownload",
       .change =
           [](Fixture& f, Client) {
             f.Faults().FailNext("/home/Documents/stormy.txt", 503, 6);
             f.Faults().FailNext("/home/Documents", 502, 4);
             Must(f.WriteRemote("/home/Documents/stormy.txt", kDown));
           },
       .check = [](Fixture& f) { EXPECT_EQ(Local(f, "/home/Documents/stormy.txt"), kDown); }});
  v.push_back({.name = "CutTransferDuringDownload",
               .change =
                   [](Fixture& f, Client) {
                     f.Faults().CutNextDownload("/home/Documents/large.bin", 100 * 1024);
                     Must(f.WriteRemote("/home/Documents/large.bin", Pattern(1 << 20)));
                   },
               .check =
                   [](Fixture& f) {
                     EXPECT_TRUE(Local(f, "/home/Documents/large.bin") == Pattern(1 << 20))
                         << "a cut transfer leaves no short or zero-filled file";
                   }});
  v.push_back(
      {.name = "UnauthorizedOnceDuringUpload",
       .change =
           [](Fixture& f, Client) {
             f.Faults().FailNext("/home/Documents/token.txt", 401, 1);
             Must(f.WriteLocal("/home/Documents/token.txt", kUp));
           },
       .check = [](Fixture& f) { EXPECT_EQ(Remote(f, "/home/Documents/token.txt"), kUp); }});
  v.push_back(
      {.name = "UnauthorizedOnceDuringDownload",
       .change =
           [](Fixture& f, Client) {
             f.Faults().FailNext("/home/Documents/token.txt", 401, 1);
             Must(f.WriteRemote("/home/Documents/token.txt", kDown));
           },
       .check = [](Fixture& f) { EXPECT_EQ(Local(f, "/home/Documents/token.txt"), kDown); }});
  v.push_back({.name = "DesktopIniAndConflictCopiesNeverUploaded",
               .change =
                   [](Fixture& f, Client) {
                     Must(f.WriteLocal("/home/desktop.ini", "[.ShellClassInfo]\n"));
                     Must(f.WriteLocal("/home/Documents/desktop.ini", "[.ShellClassInfo]\n"));
                     Must(f.WriteLocal("/home/notes (Local Conflict).txt", kUp));
                     // Something that is uploaded, so that the client has work to finish.
                     Must(f.WriteLocal("/home/sentinel.txt", kUp));
                   },
               .check =
                   [](Fixture& f) {
                     EXPECT_EQ(Remote(f, "/home/sentinel.txt"), kUp);
                     EXPECT_FALSE(f.RemoteExists("/home/desktop.ini"));
                     EXPECT_FALSE(f.RemoteExists("/home/Documents/desktop.ini"));
                     EXPECT_FALSE(f.RemoteExists("/home/notes (Local Conflict).txt"));
                     EXPECT_TRUE(f.LocalExists("/home/notes (Local Conflict).txt"));
                   }});
  v.push_back(
      {.name = "HostileNamesInAServerListingIgnored",
       .when = When::kNothing,
       .prepare =
           [](Fixture& f) { f.Faults().FailNext("/home", 200, 1'000'000, HostileHomeListing(f)); },
       .check =
           [](Fixture& f) {
             f.Faults().Clear();
             // Nothing was written beside or above the sync root.
             std::set<std::string> beside;
             for (const auto& e : fs::directory_iterator(f.Root().parent_path())) {
               beside.insert(e.path().filename().string());
             }
             for (const auto& name : beside) {
               EXPECT_TRUE(name.starts_with(f.User())) << "unexpected " << name;
             }
             EXPECT_FALSE(fs::exists(f.Root() / "escape"));
             EXPECT_FALSE(fs::exists(f.Root().parent_path() / "escape"));
             EXPECT_EQ(Local(f, "/home/README.txt"), "Welcome to your Vantoro Kestrow drive.\n");
           }});
  return v;
}

// Faults of the client that these scenarios show and that are not mended yet: the rows are
// reported as skipped with the text instead of failing the suite.
const std::map<std::string, std::string, std::less<>> kKnownFaults = {};

void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

class ScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ScenarioTest, EndsWithLocalRemoteAndDatabaseInAgreement) {
  const Scenario& s = GetParam();
  if (auto known = kKnownFaults.find(s.name); known != kKnownFaults.end()) {
    GTEST_SKIP() << "known fault: " << known->second;
  }
  auto started = Fixture::Start({.seed = devserver::SampleDrive(), .client = KESTROW_PROGRAM});
  ASSERT_TRUE(started) << started.error().Message();
  Fixture& f = **started;
  s.prepare(f);
  if (HasFatalFailure()) return;

  auto client = f.StartWatching();
  ASSERT_TRUE(client) << client.error().Message();
  if (s.when == When::kWhileStopped) {
    auto code = Fixture::StopClient(**client);
    ASSERT_TRUE(code) << code.error().Message();
    ASSERT_EQ(*code, 0) << (*client)->Output();
    s.change(f, nullptr);
    if (HasFatalFailure()) return;
    client = f.StartWatching();
    ASSERT_TRUE(client) << client.error().Message();
  } else if (s.when == When::kWhileRunning) {
    const std::size_t mark = (*client)->Output().size();
    s.change(f, client->get());
    if (HasFatalFailure()) return;
    Must(Fixture::WaitUpToDate(**client, mark));
    if (HasFatalFailure()) return;
  }
  s.check(f);
  auto code = Fixture::StopClient(**client);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 0) << (*client)->Output();
  EXPECT_EQ(f.Agreement(s.rules), std::vector<std::string>{}) << (*client)->Output();
}

INSTANTIATE_TEST_SUITE_P(Kestrow, ScenarioTest, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& row) {
                           return row.param.name;
                         });

}  // namespace
}  // namespace kestrow
