/*
 * Tests Walk: every node of a generated tree is visited once under the task limit, and progress
 * ends at the node count. The first error ends the walk after its held visit sees cancellation, an
 * exception becomes the visit's error, and cancelling the caller's context ends the walk with
 * ErrCanceled.
 */
#include "x/walkx/walkx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tools/testkit/testkit.h"
#include "x/chanx/chanx.h"

namespace walkx {
namespace {

// A tree of `width` children per node, `depth` levels below the root "r".
std::map<std::string, std::vector<std::string>> makeTree(int width, int depth) {
  // Each node of a level gets width children named parent + "/" + index; width 2, depth 1 gives r
  // -> r/0, r/1. Leaves get no map entry.
  std::map<std::string, std::vector<std::string>> tree;
  std::vector<std::string> level{"r"};
  for (int d = 0; d < depth; ++d) {
    std::vector<std::string> nextLevel;
    for (const std::string& n : level) {
      for (int i = 0; i < width; ++i) {
        tree[n].push_back(n + "/" + std::to_string(i));
        nextLevel.push_back(tree[n].back());
      }
    }
    level = std::move(nextLevel);
  }
  return tree;
}

TEST(WalkTest, VisitsEveryNodeOnceWithinTheTaskLimit) {
  testkit::RootContext root;
  const auto tree = makeTree(4, 4);  // 1 + 4 + 16 + 64 + 256 nodes
  std::mutex mu;
  std::multiset<std::string> seen;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::int64_t lastDone = 0;
  std::int64_t lastQueued = 0;
  const errorx::Error err = Walk(
      root.Ctx(), "r",
      [&](const contextx::Sync&, const std::string& node) {
        const int now = ++running;
        // Raises peak to now only when now is larger; a failed exchange reloads p with the current
        // peak and the loop tests again.
        for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
        }
        {
          std::lock_guard lock(mu);
          seen.insert(node);
        }
        Visit v;
        // Leaves are absent from the map, so their visits answer no children; the walk ends once
        // every queued node has answered.
        if (auto it = tree.find(node); it != tree.end()) v.next = it->second;
        --running;
        return v;
      },
      Options{.tasks = 3, .progress = [&](std::int64_t done, std::int64_t queued) {
                lastDone = done;
                lastQueued = queued;
              }});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(seen.size(), 341u);
  // The multiset counts every visit, while the set counts distinct nodes; both being 341 means no
  // node was visited twice.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 341u);
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(lastDone, 341);
  EXPECT_EQ(lastQueued, 341);
}

TEST(WalkTest, FirstErrorEndsTheWalkAndCancelsRunningVisits) {
  testkit::RootContext root;
  const errorx::Error boom = errorx::New("boom");
  auto blockedEntered = chanx::Chan<chanx::Unit>::Make(1);
  std::atomic<bool> blockedSawEnd{false};
  const errorx::Error err =
      Walk(root.Ctx(), "r", [&](const contextx::Sync& ctx, const std::string& node) {
        // "blocked" and "bad" are both queued, so they can run at once.
        if (node == "r") return Visit{.next = {"blocked", "bad"}};
        if (node == "blocked") {
          blockedEntered.Send({});
          ctx.Done().Recv();  // held until the walk ends
          blockedSawEnd = true;
          return Visit{.next = {"never"}};
        }
        if (node == "bad") {
          // Waits until "blocked" is running, so the error arrives while that visit still holds
          // its context.
          blockedEntered.Recv();
          return Visit{.err = boom};
        }
        ADD_FAILURE() << "visited " << node;
        return Visit{};
      });
  EXPECT_EQ(err, boom);
  // Walk returned: every task of it has ended.
  EXPECT_TRUE(blockedSawEnd.load());
}

TEST(WalkTest, AnExceptionInAVisitBecomesItsError) {
  testkit::RootContext root;
  const errorx::Error err =
      Walk(root.Ctx(), "r", [](const contextx::Sync&, const std::string&) -> Visit {
        // Every visit throws, so the root's exception becomes the walk's error, with the
        // exception's message after the fixed prefix.
        throw std::runtime_error("bad node");
      });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "visiting a node failed: bad node");
}

TEST(WalkTest, EndsWithTheContextError) {
  testkit::RootContext root;
  // A derived context the test can cancel while Walk runs on another thread.
  auto [ctx, stop] = root.Ctx().WithCancel();
  auto entered = chanx::Chan<chanx::Unit>::Make(1);
  std::atomic<bool> done{false};
  errorx::Error err;
  std::thread walker([&] {
    err = Walk(ctx, "r", [&](const contextx::Sync& c, const std::string&) {
      entered.Send({});
      c.Done().Recv();
      return Visit{};
    });
    done = true;
  });
  // Waits until the root's visit has started and is held, so stop() arrives while Walk is still
  // running.
  entered.Recv();
  EXPECT_FALSE(done.load());
  stop();
  walker.join();
  EXPECT_EQ(err, contextx::ErrCanceled);
}

}  // namespace
}  // namespace walkx
