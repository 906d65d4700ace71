#include <functional>
#include <map>

#include "app/internal/controller/user/decision/fixture_test.h"

namespace decision::testing {
namespace {

class BatchTest : public DecisionTest {
 protected:
  // The engine's downloads of the given files of folder, all handed out by the tree and routed
  // to the decision queue, as a folder's files are after the folder was made.
  std::vector<Decision> RouteDownloads(const std::string& folder,
                                       const std::vector<std::string>& names) {
    std::vector<Decision> ds;
    for (const auto& n : names) {
      auto d = Decide(folder, folder + "/" + n);
      EXPECT_TRUE(d) << n;
      if (!d) continue;
      EXPECT_EQ(d->Flag, DecisionFlag::DecisionDownloadRemote) << n;
      ds.push_back(*d);
    }
    return ds;
  }
  void Route(const std::vector<Decision>& ds) {
    for (const auto& d : ds) ASSERT_FALSE(tree_->Add(mctx(), d));
    for (std::size_t i = 0; i < ds.size(); ++i) {
      auto next = tree_->GetNext(mctx());
      ASSERT_TRUE(next) << next.error().Message();
      stage_->HandleDecision(mctx(), *next);
    }
  }

  // The committed record at p carries etag and its local file is a placeholder in sync.
  void ExpectCommitted(const std::string& p, const std::string& etag) {
    auto rec = Record(p);
    ASSERT_TRUE(rec) << p;
    EXPECT_EQ(rec->Etag, etag) << p;
    EXPECT_EQ(rec->Commited, CommitedFlag::CommitedYes) << p;
    auto h = cfapi::OpenFileForCfGetPlaceholderInfo(Local(p).string());
    ASSERT_TRUE(h) << p << ": " << h.error().Message();
    auto info = cfapi::CfGetPlaceholderInfo(h->Get());
    ASSERT_TRUE(info) << p << ": " << info.error().Message();
    EXPECT_EQ(info->InSyncState, cfapi::CfInSyncStateInSync) << p;
  }

  int LogsFor(scopedCapture& logs, const char* message, const std::string& p) {
    int n = 0;
    for (const auto& line : logs->containing(message)) {
      if (line.find("\"" + p + "\"") != std::string::npos) ++n;
    }
    return n;
  }
};

// One attempt taken off the queue carries out every due download of the folder: each file is
// re-checked and logged as its own decision, the files made are committed and cleared, a file
// the placeholder layer refuses fails alone and waits for its retry, and a file that exists
// locally is replaced as a single download would replace it.
TEST_F(BatchTest, FolderDownloadsRunTogetherAndAFailedEntryFailsAlone) {
  DECISION_NEEDS_CLOUD_FILES();
  struct member {
    std::string name;
    std::string content;
    bool madeBefore;  // a committed local copy of an older version exists
    bool cleared;     // else retried
  };
  const std::vector<member> members = {
      {"a.txt", "alpha", false, true},
      // A name this platform's folders cannot hold: the layer refuses the entry.
      {"b:c.txt", "bee", false, false},
      {"c.txt", "", false, true},
      {"d.txt", "delta v2", true, true},
      {"e.txt", "echo", false, true},
  };
  RemoteDir("/home/f");
  PlaceholderDir("/home/f");
  Commit("/home/f", "");
  std::map<std::string, std::string> etags;
  for (const auto& m : members) {
    if (m.madeBefore) {
      WriteFile(Local("/home/f/" + m.name), "delta v1");
      Commit("/home/f/" + m.name, "e-old");
    }
    etags[m.name] = RemoteFile("/home/f/" + m.name, m.content);
  }
  Start();
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.name);
  auto ds = RouteDownloads("/home/f", names);
  ASSERT_EQ(ds.size(), members.size());
  Route(ds);
  ASSERT_EQ(localQueue_->Len(), members.size());

  const int checksBefore = provider_->checks.load();
  scopedCapture logs;
  auto first = Take(*localQueue_);
  ASSERT_TRUE(first);
  stage_->HandleDecisionNotUpload(mctx(), first);

  EXPECT_EQ(provider_->checks.load() - checksBefore, static_cast<int>(members.size()))
      << "every member is re-checked once";
  int retried = 0;
  for (const auto& m : members) {
    SCOPED_TRACE(m.name);
    const std::string p = "/home/f/" + m.name;
    EXPECT_EQ(LogsFor(logs, "Handling not upload decision", p), 1);
    if (m.cleared) {
      ExpectCommitted(p, etags[m.name]);
      EXPECT_EQ(fs::file_size(Local(p)), m.content.size());
      EXPECT_EQ(LogsFor(logs, "Item created locally", p), 1);
      EXPECT_EQ(LogsFor(logs, "Decision marked as succeed", p), 1);
    } else {
      ++retried;
      EXPECT_FALSE(Record(p));
      EXPECT_FALSE(fs::exists(Local(p)));
      EXPECT_EQ(LogsFor(logs, "Error handling decision", p), 1);
      EXPECT_EQ(LogsFor(logs, "Item created locally", p), 0);
    }
  }
  // What failed is back on the queue and still handed out in the tree; the rest is cleared.
  EXPECT_EQ(localQueue_->Len(), static_cast<std::size_t>(retried));
  EXPECT_EQ(tree_->Length(), retried);
  auto again = Take(*localQueue_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Value().RelativePath, "/home/f/b:c.txt");
}

// Names taken on disk after the downloads were decided, by a file of the user's, a folder with a
// file inside or a link: the batch makes the other files, and each taken name is handled as a
// single download would handle it, which keeps what stands there and tries again later.
TEST_F(BatchTest, NamesTakenAfterTheDecisionKeepWhatStandsThere) {
  DECISION_NEEDS_CLOUD_FILES();
  RemoteDir("/home/f");
  PlaceholderDir("/home/f");
  Commit("/home/f", "");
  struct taker {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::function<void(const fs::path&)> expectKept;
  };
  const fs::path outside = tmp_.Path() / "outside.txt";
  WriteFile(outside, "elsewhere");
  std::vector<taker> takers = {
      {"mine.txt", [](const fs::path& p) { WriteFile(p, "mine"); },
       [](const fs::path& p) { EXPECT_EQ(ReadFile(p), "mine"); }},
      {"dir.txt",
       [](const fs::path& p) {
         fs::create_directory(p);
         WriteFile(p / "inner.txt", "inner");
       },
       [](const fs::path& p) {
         EXPECT_TRUE(fs::is_directory(p));
         EXPECT_EQ(ReadFile(p / "inner.txt"), "inner");
       }},
  };
#ifndef _WIN32
  takers.push_back({"link.txt", [&](const fs::path& p) { fs::create_symlink(outside, p); },
                    [&](const fs::path& p) {
                      EXPECT_TRUE(fs::is_symlink(p));
                      EXPECT_EQ(fs::read_symlink(p), outside);
                      EXPECT_EQ(ReadFile(outside), "elsewhere");
                    }});
#endif
  std::vector<std::string> names = {"a.txt", "b.txt"};
  for (const auto& t : takers) names.push_back(t.name);
  std::map<std::string, std::string> etags;
  for (const auto& n : names) etags[n] = RemoteFile("/home/f/" + n, "server " + n);
  Start();
  auto ds = RouteDownloads("/home/f", names);
  ASSERT_EQ(ds.size(), names.size());
  Route(ds);
  // The names are taken after the engine decided, just before the worker runs.
  for (const auto& t : takers) t.make(Local("/home/f/" + t.name));

  scopedCapture logs;
  auto first = Take(*localQueue_);
  ASSERT_TRUE(first);
  stage_->HandleDecisionNotUpload(mctx(), first);

  for (const char* made : {"a.txt", "b.txt"}) {
    SCOPED_TRACE(made);
    const std::string p = std::string("/home/f/") + made;
    ExpectCommitted(p, etags[made]);
    EXPECT_EQ(LogsFor(logs, "Item created locally", p), 1);
  }
  for (const auto& t : takers) {
    SCOPED_TRACE(t.name);
    const std::string p = "/home/f/" + t.name;
    t.expectKept(Local(p));
    EXPECT_FALSE(Record(p));
    EXPECT_EQ(LogsFor(logs, "Handling not upload decision", p), 1);
    EXPECT_EQ(LogsFor(logs, "Item created locally", p), 0);
    EXPECT_EQ(LogsFor(logs, "Decision marked as succeed", p), 0);
    EXPECT_EQ(LogsFor(logs, "Error handling decision", p), 1);
  }
  // The taken names wait for their retry; the files made are cleared.
  EXPECT_EQ(localQueue_->Len(), takers.size());
  EXPECT_EQ(tree_->Length(), static_cast<int>(takers.size()));
}

// A member whose decision no longer holds is dropped alone and its folder is queued for a
// check; the others are carried out. Downloads of another folder, and a folder's files due
// only later (a retry in its back-off), stay on the queue.
TEST_F(BatchTest, StaleMemberIsDroppedAndItsFolderCheckedAgain) {
  DECISION_NEEDS_CLOUD_FILES();
  RemoteDir("/home/f");
  RemoteDir("/home/g");
  PlaceholderDir("/home/f");
  Commit("/home/f", "");
  PlaceholderDir("/home/g");
  Commit("/home/g", "");
  const std::string etagA = RemoteFile("/home/f/a.txt", "a");
  RemoteFile("/home/f/b.txt", "b");
  const std::string etagC = RemoteFile("/home/f/c.txt", "c");
  RemoteFile("/home/g/x.txt", "x");
  Start();
  auto f = RouteDownloads("/home/f", {"a.txt", "b.txt", "c.txt"});
  auto g = RouteDownloads("/home/g", {"x.txt"});
  ASSERT_EQ(f.size(), 3u);
  ASSERT_EQ(g.size(), 1u);
  // b's decision was made from a view the server has since left.
  f[1].RemoteValidEtag = "older";
  Route({f[0], f[1], g[0]});
  mc_.Clock().Advance(std::chrono::seconds(5));
  Route({f[2]});  // due a second after the others: not taken with them

  while (checkChanges_->Len() > 0) checkChanges_->Out().Recv();
  scopedCapture logs;
  // a, b and x are due, in that order; c is not yet.
  DecisionItem first;
  clockx::Timer wait = clockx::Real().NewTimer(std::chrono::seconds(10));
  ASSERT_EQ(chanx::Select({chanx::Recv(localQueue_->Out(), &first), chanx::Recv(wait.C())}), 0);
  ASSERT_EQ(first->Value().RelativePath, "/home/f/a.txt");
  stage_->HandleDecisionNotUpload(mctx(), first);

  ExpectCommitted("/home/f/a.txt", etagA);
  EXPECT_FALSE(Record("/home/f/b.txt"));
  EXPECT_EQ(LogsFor(logs, "Decision is not valid anymore", "/home/f/b.txt"), 1);
  EXPECT_FALSE(Record("/home/f/c.txt"));
  EXPECT_FALSE(Record("/home/g/x.txt"));
  queuex::ItemPtr<std::string, std::string> check;
  clockx::Timer limit = clockx::Real().NewTimer(std::chrono::seconds(10));
  ASSERT_EQ(chanx::Select({chanx::Recv(checkChanges_->Out(), &check), chanx::Recv(limit.C())}), 0)
      << "no folder was queued for a check";
  EXPECT_EQ(check->Value(), "/home/f");
  // x (other folder) and c (due later) are still waiting, and run on their own turns.
  EXPECT_EQ(localQueue_->Len(), 2u);
  EXPECT_EQ(tree_->Length(), 2);
  for (int i = 0; i < 2; ++i) {
    auto next = Take(*localQueue_);
    ASSERT_TRUE(next);
    stage_->HandleDecisionNotUpload(mctx(), next);
  }
  ExpectCommitted("/home/f/c.txt", etagC);
  EXPECT_TRUE(Record("/home/g/x.txt"));
  EXPECT_EQ(tree_->Length(), 0);
}

}  // namespace
}  // namespace decision::testing
