// The tree's ready index against a plain model of the ordering rule: after every step of a
// long random run, what the tree hands out must be something the rule allows, and it must hand
// out something whenever the rule allows anything.
#include "app/internal/controller/user/decision_storage/tree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace decision_storage::detail {
namespace {

using treesync::Decision;
using treesync::DecisionFlag;

struct modelEntry {
  Decision d;
  bool processing = false;
  std::string handedEtag;  // etag of the decision handed out, while processing
};

// The ordering rule, stated directly: a pending decision may run when it is not under way and
// no ancestor path holds a decision.
class model {
 public:
  std::map<std::string, modelEntry> entries;

  bool ancestorHoldsDecision(const std::string& p) const {
    for (auto slash = p.rfind('/'); slash != 0 && slash != std::string::npos;
         slash = p.rfind('/', slash - 1)) {
      if (entries.contains(p.substr(0, slash))) return true;
    }
    return false;
  }
  std::set<std::string> runnable() const {
    std::set<std::string> out;
    for (const auto& [p, e] : entries) {
      if (!e.processing && !ancestorHoldsDecision(p)) out.insert(p);
    }
    return out;
  }
  void dropSubtree(const std::string& p) {
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->first == p || it->first.starts_with(p + "/")) {
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
};

Decision dec(const std::string& path, int version) {
  Decision d;
  d.RelativePath = path;
  d.Flag = static_cast<DecisionFlag>(version % 9);
  d.RemoteValidEtag = "e";
  d.RemoteValidEtag += std::to_string(version);
  return d;
}

TEST(TreeTest, RandomRunsFollowTheOrderingRule) {
  const std::vector<std::string> paths = {"/a",   "/a/b",   "/a/b/c", "/a/d",   "/e",
                                          "/e/f", "/e/f/g", "/e/h",   "/a/b/i", "/j/k/l"};
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    tree t("acct-1");
    model m;
    std::vector<Decision> handedOut;  // completions may come late, for dropped nodes too
    int version = 0;
    for (int step = 0; step < 2000; ++step) {
      const int op = static_cast<int>(rng() % 4);
      if (op == 0) {
        const Decision d = dec(paths[rng() % paths.size()], ++version);
        const bool fresh = !m.entries.contains(d.RelativePath);
        ASSERT_EQ(t.add(d), fresh);
        m.entries[d.RelativePath].d = d;
      } else if (op == 1) {
        const auto allowed = m.runnable();
        const Decision* got = t.next();
        if (allowed.empty()) {
          ASSERT_EQ(got, nullptr);
          continue;
        }
        ASSERT_NE(got, nullptr);
        ASSERT_TRUE(allowed.contains(got->RelativePath)) << got->RelativePath;
        ASSERT_EQ(*got, m.entries[got->RelativePath].d);
        m.entries[got->RelativePath].processing = true;
        m.entries[got->RelativePath].handedEtag = got->RemoteValidEtag;
        handedOut.push_back(*got);
      } else if (!handedOut.empty()) {
        const auto pick = rng() % handedOut.size();
        const Decision d = handedOut[pick];
        handedOut.erase(handedOut.begin() + static_cast<long>(pick));
        auto it = m.entries.find(d.RelativePath);
        const bool matches = it != m.entries.end() && it->second.d.Flag == d.Flag &&
                             it->second.d.RemoteValidEtag == d.RemoteValidEtag;
        std::int64_t removed = 0;
        if (matches && op == 2) {
          m.entries.erase(it);
          removed = 1;
        } else if (matches) {
          const auto before = m.entries.size();
          m.dropSubtree(d.RelativePath);
          removed = static_cast<std::int64_t>(before - m.entries.size());
        } else if (it != m.entries.end() && it->second.processing &&
                   it->second.handedEtag == d.RemoteValidEtag) {
          // The decision handed out was replaced meanwhile: the node is released.
          it->second.processing = false;
        }
        const completion c = op == 2 ? t.succeed(d) : t.failed(d);
        ASSERT_EQ(c.removed, removed) << d.RelativePath;
      }
    }
  }
}

}  // namespace
}  // namespace decision_storage::detail
