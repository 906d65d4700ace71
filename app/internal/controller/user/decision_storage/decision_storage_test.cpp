/*
 * Exercises the decision queue only through Handle: folder order, unrelated subtrees, replacement,
 * matching and stale completions, dropped and pruned subtrees, path checks, NewItem tokens, ended
 * contexts, SucceedEach and the length reporter. The fixture owns a manual clock, a root context
 * on it and a queue q without a reporter; tests that need a clean queue or a reporter make their
 * own with New on the same context. Length still counts handed-out decisions until they are
 * cleared or dropped, which most Length checks rely on.
 */
#include "app/internal/controller/user/decision_storage/decision_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "x/logx/logx.h"

namespace decision_storage {
namespace {

using namespace std::chrono_literals;
using treesync::Decision;
using treesync::DecisionFlag;

// Defaults are a file download with etag e1 and a default Why, so a completion built with the same
// arguments matches the stored decision.
Decision dec(std::string path, DecisionFlag flag = DecisionFlag::DecisionDownloadRemote,
             std::string etag = "e1", bool dir = false) {
  Decision d;
  d.RelativePath = std::move(path);
  d.Flag = flag;
  d.RemoteValidEtag = std::move(etag);
  d.RemoteIsDir = dir;
  return d;
}

// The mutex guards the lines because other threads may log while a test reads them.
class DebugCapture final : public logx::Sink {
 public:
  void Write(logx::Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> containing(std::string_view text) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

class DecisionStorageTest : public ::testing::Test {
 protected:
  // Ends the root context so reporter tasks started on it stop.
  ~DecisionStorageTest() override { stop(); }

  // The path handed out next, or "" when GetNext reports that nothing may run.
  std::string next() {
    auto d = q->GetNext(ctx);
    if (!d) {
      EXPECT_TRUE(errorx::Is(d.error(), ErrNoNextDecision)) << d.error().Message();
      return "";
    }
    return d->RelativePath;
  }
  // ASSERT_FALSE in a void helper returns only from add; the failure is recorded and the test goes
  // on.
  void add(const Decision& d) { ASSERT_FALSE(q->Add(ctx, d)); }

  // Members initialise in declaration order: clock, the root context on it, ctx and stop from
  // that, then q on ctx.
  clockx::ManualClock clock;
  std::pair<contextx::Sync, contextx::StopFunc> root = contextx::New(clock);
  contextx::Sync ctx = root.first;
  contextx::StopFunc stop = root.second;
  std::shared_ptr<Handle> q = New(ctx, "acct-1");
};

TEST_F(DecisionStorageTest, FolderRunsBeforeAnythingBelowIt) {
  add(dec("/a", DecisionFlag::DecisionCreateDirLocal, "", true));
  add(dec("/a/b"));
  EXPECT_EQ(next(), "/a");
  EXPECT_EQ(next(), "");
  ASSERT_FALSE(q->Succeed(ctx, dec("/a", DecisionFlag::DecisionCreateDirLocal, "", true)));
  EXPECT_EQ(next(), "/a/b");
  // /a was cleared; /a/b is handed out but still counted.
  EXPECT_EQ(q->Length(), 1);
}

TEST_F(DecisionStorageTest, UnrelatedSubtreesAreHandedOutWithoutWaiting) {
  add(dec("/a/x"));
  add(dec("/b/y"));
  add(dec("/b/z/deep"));
  std::set<std::string> got = {next(), next(), next()};
  EXPECT_EQ(got, (std::set<std::string>{"/a/x", "/b/y", "/b/z/deep"}));
  EXPECT_EQ(next(), "");
  EXPECT_EQ(q->Length(), 3);
}

TEST_F(DecisionStorageTest, ReplacementBeforeHandOutKeepsOneDecisionAndRunsTheNewest) {
  add(dec("/a", DecisionFlag::DecisionDownloadRemote, "e1"));
  add(dec("/a", DecisionFlag::DecisionUploadLocal, "e2"));
  EXPECT_EQ(q->Length(), 1);
  auto d = q->GetNext(ctx);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Flag, DecisionFlag::DecisionUploadLocal);
  EXPECT_EQ(d->RemoteValidEtag, "e2");
}

TEST_F(DecisionStorageTest, FailedDropsTheSubtreeAndItsCount) {
  add(dec("/a", DecisionFlag::DecisionCreateDirRemote, "", true));
  add(dec("/a/b"));
  add(dec("/a/c/d"));
  add(dec("/z"));
  EXPECT_EQ(q->Length(), 4);
  std::set<std::string> first = {next(), next()};
  ASSERT_EQ(first, (std::set<std::string>{"/a", "/z"}));
  ASSERT_FALSE(q->Failed(ctx, dec("/a", DecisionFlag::DecisionCreateDirRemote, "", true)));
  // From 4 to 1: /a and the waiting /a/b and /a/c/d are dropped; the handed-out /z remains.
  EXPECT_EQ(q->Length(), 1);
  EXPECT_EQ(next(), "");
  // A worker of a dropped decision completes later: it finds no node and counts nothing.
  ASSERT_FALSE(q->Succeed(ctx, dec("/a/b")));
  EXPECT_EQ(q->Length(), 1);
}

// Each row uses a fresh queue with /a handed out and /a/child waiting; a matching Succeed leaves 1
// and frees the child, a matching Failed leaves 0.
TEST_F(DecisionStorageTest, CompletionsMatchOnFlagFolderAndEtagOnly) {
  const Decision stored = dec("/a", DecisionFlag::DecisionDownloadRemote, "e1", false);
  struct Row {
    const char* name;
    Decision completion;
    bool matches;
  };
  Decision otherWhy = stored;
  otherWhy.Why.LocalItemPresent = true;
  // Only Why differs, and it still matches, since Why is not compared.
  const Row rows[] = {
      {"EtagDiffers", dec("/a", DecisionFlag::DecisionDownloadRemote, "e2", false), false},
      {"FlagDiffers", dec("/a", DecisionFlag::DecisionDeleteLocal, "e1", false), false},
      {"FolderFlagDiffers", dec("/a", DecisionFlag::DecisionDownloadRemote, "e1", true), false},
      {"OnlyWhyDiffers", otherWhy, true},
  };
  for (const Row& row : rows) {
    for (const bool viaFailed : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (viaFailed ? " Failed" : " Succeed"));
      auto fresh = New(ctx, "acct-1");
      ASSERT_FALSE(fresh->Add(ctx, stored));
      ASSERT_FALSE(fresh->Add(ctx, dec("/a/child")));
      ASSERT_TRUE(fresh->GetNext(ctx));
      const errorx::Error err =
          viaFailed ? fresh->Failed(ctx, row.completion) : fresh->Succeed(ctx, row.completion);
      EXPECT_FALSE(err);
      auto after = fresh->GetNext(ctx);
      if (row.matches) {
        EXPECT_EQ(fresh->Length(), viaFailed ? 0 : 1);
        if (viaFailed) {
          EXPECT_FALSE(after);
        } else {
          ASSERT_TRUE(after);
          EXPECT_EQ(after->RelativePath, "/a/child");
        }
      } else {
        // The node stays under way: nothing below it runs and nothing is counted off.
        EXPECT_EQ(fresh->Length(), 2);
        ASSERT_FALSE(after);
        EXPECT_TRUE(errorx::Is(after.error(), ErrNoNextDecision));
      }
    }
  }
}

TEST_F(DecisionStorageTest, ClearingALeafPrunesTheChainThatLedToIt) {
  auto sink = std::make_shared<DebugCapture>();
  logx::SetLevel(logx::Level::kDebug);
  logx::SetSink(sink);
  add(dec("/a/b/c"));
  add(dec("/keep/x"));
  // Argument evaluation order is unspecified; either way one result is compared with the path the
  // other call did not return, so this only checks that both were handed out.
  ASSERT_EQ(next(), next() == "/a/b/c" ? "/keep/x" : "/a/b/c");
  ASSERT_FALSE(q->Succeed(ctx, dec("/a/b/c")));
  logx::SetSink(nullptr);
  logx::SetLevel(logx::Level::kInfo);
  const auto deleted = sink->containing("Deleting child");
  ASSERT_EQ(deleted.size(), 1u);
  // Clearing /a/b/c removes the chain a, b, c; only the topmost removal, a under root, is logged.
  EXPECT_THAT(deleted[0], ::testing::HasSubstr(R"("user":"acct-1","parent":"root","child":"a")"));
  std::ostringstream tree;
  q->DebugPrintTree(tree);
  EXPECT_EQ(tree.str().find("\n  a\n"), std::string::npos) << tree.str();
  EXPECT_NE(tree.str().find("\n  keep\n"), std::string::npos) << tree.str();
  EXPECT_EQ(q->Length(), 1);
}

TEST_F(DecisionStorageTest, RootAndMalformedPaths) {
  add(dec("/a"));
  ASSERT_EQ(next(), "/a");
  // "/" finds the root, which never holds a decision.
  EXPECT_FALSE(q->Succeed(ctx, dec("/")));
  EXPECT_FALSE(q->Failed(ctx, dec("/")));
  EXPECT_EQ(q->Length(), 1);
  // Each fails the path check: "" and "/" are under two characters, "a/b" lacks the leading slash,
  // "/a/" ends with one, "/a//b" holds an empty segment.
  for (const char* bad : {"", "/", "a/b", "/a/", "/a//b"}) {
    SCOPED_TRACE(bad);
    const errorx::Error err = q->Add(ctx, dec(bad));
    EXPECT_TRUE(errorx::Is(err, ErrInvalidPath));
  }
  EXPECT_EQ(q->Length(), 1);
  EXPECT_EQ(next(), "");
}

// A decision replaced while its predecessor runs: whatever the predecessor's completion, the
// node is released and the newer decision is handed out, then what lies below it.
TEST_F(DecisionStorageTest, ReplacedWhileRunningTheNewerDecisionRunsNext) {
  for (const bool viaFailed : {false, true}) {
    SCOPED_TRACE(viaFailed ? "Failed" : "Succeed");
    auto fresh = New(ctx, "acct-1");
    const Decision running = dec("/a", DecisionFlag::DecisionCreateDirLocal, "e1", true);
    const Decision newer = dec("/a", DecisionFlag::DecisionDeleteLocal, "e2", true);
    ASSERT_FALSE(fresh->Add(ctx, running));
    ASSERT_FALSE(fresh->Add(ctx, dec("/a/b")));
    ASSERT_TRUE(fresh->GetNext(ctx));
    ASSERT_FALSE(fresh->Add(ctx, newer));
    EXPECT_FALSE(fresh->GetNext(ctx));  // the old one still runs
    ASSERT_FALSE(viaFailed ? fresh->Failed(ctx, running) : fresh->Succeed(ctx, running));
    // Still 2, the newer /a and /a/b: the replaced decision's completion releases the node without
    // counting anything off.
    EXPECT_EQ(fresh->Length(), 2);
    auto d = fresh->GetNext(ctx);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, newer);
    EXPECT_FALSE(fresh->GetNext(ctx));
    ASSERT_FALSE(fresh->Succeed(ctx, newer));
    d = fresh->GetNext(ctx);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->RelativePath, "/a/b");
    EXPECT_EQ(fresh->Length(), 1);
  }
}

// NewItem is a one-slot channel filled by TrySend, so a token sent while one waits is dropped.
TEST_F(DecisionStorageTest, NewItemIsSignalledByAddAndByEachHandOut) {
  EXPECT_FALSE(q->NewItem().TryRecv());
  add(dec("/a"));
  add(dec("/b"));
  EXPECT_TRUE(q->NewItem().TryRecv());
  EXPECT_FALSE(q->NewItem().TryRecv());  // signals do not add up
  ASSERT_NE(next(), "");
  EXPECT_TRUE(q->NewItem().TryRecv());
  ASSERT_NE(next(), "");
  (void)q->NewItem().TryRecv();
  ASSERT_FALSE(q->Succeed(ctx, dec("/zzz")));  // matches nothing, still signals
  EXPECT_TRUE(q->NewItem().TryRecv());
}

TEST_F(DecisionStorageTest, EndedContextIsReportedAndChangesNothing) {
  add(dec("/a"));
  auto [ended, stopEnded] = ctx.WithCancel();
  stopEnded();
  auto d = q->GetNext(ended);
  ASSERT_FALSE(d);
  EXPECT_TRUE(errorx::Is(d.error(), contextx::ErrCanceled));
  EXPECT_TRUE(errorx::Is(q->Add(ended, dec("/b")), contextx::ErrCanceled));
  EXPECT_TRUE(errorx::Is(q->Succeed(ended, dec("/a")), contextx::ErrCanceled));
  EXPECT_TRUE(errorx::Is(q->Failed(ended, dec("/a")), contextx::ErrCanceled));
  // The lock guard takes the ended context over the free lock, so none of the four calls touched
  // the tree: /a is still counted and free to hand out.
  EXPECT_EQ(q->Length(), 1);
  EXPECT_EQ(next(), "/a");
}

// Clearing many decisions at once leaves the queue as clearing them one by one does: matching
// ones are cleared (their folders' children run next), a stale completion changes nothing.
TEST_F(DecisionStorageTest, SucceedEachActsAsSucceedOneByOne) {
  // /f/a and /f/c match, /f/b carries a stale etag, /zzz names no node.
  const std::vector<Decision> completions = {
      dec("/f/a"), dec("/f/b", DecisionFlag::DecisionDownloadRemote, "stale"), dec("/f/c"),
      dec("/zzz")};
  // Both queues get the same state, and the hand-outs' token is drained so the NewItem check below
  // sees only SucceedEach's signal.
  auto fill = [&](Handle& h) {
    for (const char* p : {"/f/a", "/f/b", "/f/c", "/f/a/inner", "/g"}) {
      ASSERT_FALSE(h.Add(ctx, dec(p)));
    }
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(h.GetNext(ctx));  // all but /f/a/inner
    (void)h.NewItem().TryRecv();
  };
  auto together = New(ctx, "acct-1");
  auto oneByOne = New(ctx, "acct-1");
  fill(*together);
  fill(*oneByOne);

  const std::vector<errorx::Error> errs = together->SucceedEach(ctx, completions);
  ASSERT_EQ(errs.size(), completions.size());
  for (const auto& err : errs) EXPECT_FALSE(err) << err.Message();
  for (const Decision& d : completions) ASSERT_FALSE(oneByOne->Succeed(ctx, d));

  EXPECT_TRUE(together->NewItem().TryRecv());
  EXPECT_EQ(together->Length(), 3);  // /f/b under way, /f/a/inner, /g under way
  EXPECT_EQ(together->Length(), oneByOne->Length());
  for (Handle* h : {together.get(), oneByOne.get()}) {
    auto d = h->GetNext(ctx);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->RelativePath, "/f/a/inner");
    EXPECT_FALSE(h->GetNext(ctx));
  }

  // An ended context changes nothing and is reported for each decision.
  auto [ended, stopEnded] = ctx.WithCancel();
  stopEnded();
  const std::vector<Decision> late = {dec("/g"), dec("/f/a/inner")};
  // Refused at the lock with one ErrCanceled per decision; the count stays 3.
  const auto refused = together->SucceedEach(ended, late);
  ASSERT_EQ(refused.size(), 2u);
  for (const auto& err : refused) EXPECT_TRUE(errorx::Is(err, contextx::ErrCanceled));
  EXPECT_EQ(together->Length(), 3);
}

TEST_F(DecisionStorageTest, LengthIsReportedEverySecondOnTheInjectedClock) {
  // Sixteen slots, so the callback's Send does not wait on the test.
  auto reports = chanx::Chan<std::int64_t>::Make(16);
  auto reported = New(ctx, "acct-1", [&](std::int64_t n) { reports.Send(n); });
  // Waits until the reporter's ticker is pending on the manual clock, so the advances below reach
  // it.
  clock.WaitForPending(1);
  // The first report comes one second after New: nothing at 999 ms, the count 0 at 1000 ms.
  clock.Advance(999ms);
  EXPECT_FALSE(reports.TryRecv());
  clock.Advance(1ms);
  EXPECT_EQ(reports.Recv(), 0);
  ASSERT_FALSE(reported->Add(ctx, dec("/a")));
  ASSERT_FALSE(reported->Add(ctx, dec("/b")));
  clock.Advance(1s);
  EXPECT_EQ(reports.Recv(), 2);
  stop();  // the reporter ends with its context
  clock.Advance(5s);
  EXPECT_FALSE(reports.TryRecv());
}

}  // namespace
}  // namespace decision_storage
