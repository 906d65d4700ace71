/*
 * Runs TakeDecision on a handle that holds only a context, a user id, a path model and a decision
 * tree. The tests check by path which decisions are queued or skipped, what is logged, and that an
 * ended context stops the call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/internal/controller/user/log_capture_test.h"
#include "app/internal/controller/user/user.h"

namespace user {
namespace {

using ::testing::HasSubstr;
using treesync::Decision;

// A download decision with fixed fields, so two calls with the same path give equal decisions.
Decision dec(std::string p) {
  Decision d;
  d.RelativePath = std::move(p);
  d.Flag = treesync::DecisionFlag::DecisionDownloadRemote;
  d.RemoteValidEtag = "e1";
  d.Why.RemoteItemPresent = true;
  return d;
}

class TakeDecisionTest : public ::testing::Test {
 protected:
  // Stops the root context that the tree was built on.
  ~TakeDecisionTest() override { stop(); }

  std::pair<contextx::Sync, contextx::StopFunc> root = contextx::New();
  contextx::Sync ctx = root.first;
  contextx::StopFunc stop = root.second;
  std::shared_ptr<decision_storage::Handle> tree = decision_storage::New(ctx, "acct-1");
  // Members are initialised in declaration order: ctx and stop come from root and the tree from
  // ctx, all before h.
  handle h{{.ctx = ctx,
            .info = {.authId = "acct-1"},
            .path = path::New("acct-1", "/drive/acct-1", filepathx::Style::kSlash),
            .walk = nullptr,
            .q = {.decisionTree = tree}}};
};

TEST_F(TakeDecisionTest, QueuesOrSkipsByPath) {
  struct Row {
    const char* name;
    const char* path;
    bool queued;
    const char* logged;
  };
  const Row rows[] = {
      {"InHome", "/home/docs/a.txt", true, "Decision added to the queue"},
      {"InShares", "/shares/s1/b.txt", true, "Decision added to the queue"},
      {"OutsideTheSyncedFolders", "/other/a.txt", false, "Skipping"},
      {"ConflictCopy", "/home/a (Local Conflict).txt", false, "Skipping"},
      // The tree refuses it; the check goes on regardless.
      {"RefusedByTheTree", "/home/a/", false, "Error adding decision to the queue"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    scopedCapture log;
    const auto before = tree->Length();
    EXPECT_FALSE(h.TakeDecision(ctx, dec(row.path)));
    // The tree keeps the decisions of earlier rows, so only its growth across this call is
    // counted.
    EXPECT_EQ(tree->Length() - before, row.queued ? 1 : 0);
    const auto entries = log->containing(row.logged);
    // Exactly one entry carries the row's message, and it names the row's path.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_THAT(entries[0], HasSubstr(std::string(R"("relative_path":")") + row.path));
  }
}

TEST_F(TakeDecisionTest, LogsTheDecisionAndWhyBeforeQueueing) {
  scopedCapture log;
  ASSERT_FALSE(h.TakeDecision(ctx, dec("/home/a.txt")));
  const auto entries = log->containing("Adding decision to the queue");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0], HasSubstr(R"("decision":"DecisionDownloadRemote")"));
  EXPECT_THAT(entries[0], HasSubstr(R"("why":{"local_item_present":false)"));
  EXPECT_THAT(entries[0], HasSubstr(R"("remote_item_present":true)"));
  auto d = tree->GetNext(ctx);
  ASSERT_TRUE(d);
  // The decision the tree hands out equals the one given, field by field.
  EXPECT_EQ(*d, dec("/home/a.txt"));
}

TEST_F(TakeDecisionTest, EndedContextStopsTheCheckAndQueuesNothing) {
  auto [ended, stopEnded] = ctx.WithCancel();
  stopEnded();
  // The canceled error comes back and the tree stays empty.
  EXPECT_TRUE(errorx::Is(h.TakeDecision(ended, dec("/home/a.txt")), contextx::ErrCanceled));
  EXPECT_EQ(tree->Length(), 0);
}

}  // namespace
}  // namespace user
