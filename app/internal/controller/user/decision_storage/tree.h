// The tree behind the decision queue, without locking: the caller serialises every call.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/decision.h"

namespace decision_storage::detail {

// What a completion is matched on: a decision's flag, folder flag and etag.
struct decisionKey {
  treesync::DecisionFlag flag;
  bool isDir;
  std::string etag;

  static decisionKey Of(const treesync::Decision& d) {
    return {d.Flag, d.RemoteIsDir, d.RemoteValidEtag};
  }
  bool Matches(const treesync::Decision& d) const {
    return flag == d.Flag && isDir == d.RemoteIsDir && etag == d.RemoteValidEtag;
  }
};

// One node: one segment of a path.
struct item {
  std::string name;
  item* parent = nullptr;
  std::optional<treesync::Decision> decision;  // the pending decision for exactly this path
  bool processing = false;                     // decision handed out and not yet cleared
  std::optional<decisionKey> handedOut;        // which decision was handed out, while processing
  std::unordered_map<std::string, std::unique_ptr<item>> children;

  // Readiness index, so that GetNext walks one path instead of the whole tree. A node is ready
  // when GetNext may hand something out from its subtree: it holds a decision not under way, or
  // it holds none and one of its children is ready. Each node lists its ready children, oldest
  // first, in an intrusive list; inParentReady tells whether the node is in its parent's list.
  item* readyHead = nullptr;
  item* readyTail = nullptr;
  item* readyPrev = nullptr;
  item* readyNext = nullptr;
  bool inParentReady = false;
};

// The result of a completion: how many pending decisions it removed, and whether it released
// a node whose handed-out decision had been replaced meanwhile.
struct completion {
  std::int64_t removed = 0;
  bool released = false;
};

class tree {
 public:
  explicit tree(std::string authId);
  tree(const tree&) = delete;
  tree& operator=(const tree&) = delete;

  // Stores d at its path (which must name a node below the root); true when the node held no
  // decision before.
  bool add(const treesync::Decision& d);
  // Marks one ready decision as under way and returns it, or null.
  const treesync::Decision* next();
  completion succeed(const treesync::Decision& d);
  completion failed(const treesync::Decision& d);
  void print(std::ostream& out) const;

 private:
  item* find(std::string_view path);
  // Re-establishes n's place in its ancestors' ready lists after n's own state changed.
  void refresh(item* n);
  // Deletes the child named childName of p, pruning ancestors left empty.
  void removeChild(item* p, std::string childName);
  // A completion that does not match the stored decision but does match the one handed out,
  // which was replaced meanwhile: the node is released so that the newer decision runs.
  bool releaseReplaced(item* n, const treesync::Decision& d);

  std::string authId_;
  item root_;
};

// Number of nodes strictly below n that hold a decision.
std::int64_t countDecisionsBelow(const item& n);

}  // namespace decision_storage::detail
