/*
 * Pending decisions live in a tree of path segments, where a node holding a decision blocks
 * everything below it until that decision completes. Each node keeps an intrusive list of its
 * ready children, oldest first, so next() descends by list heads straight to a decision it may
 * hand out. After a node's state changes, refresh relinks it up through its ancestors. Removals go
 * through removeChild, which unlinks before erasing and prunes chains left empty.
 */
#include "app/internal/controller/user/decision_storage/tree.h"

#include <ostream>
#include <utility>

#include "x/logx/logx.h"

namespace decision_storage::detail {
namespace {

bool ready(const item& n) {
  // A node holding a decision is ready only while that decision is not under way, whatever its
  // children. A node without one is ready exactly when some child sits in its ready list.
  return n.decision ? !n.processing : n.readyHead != nullptr;
}

// Appends at the tail, so the head is the child that became ready earliest; refresh checks
// inParentReady first, since linking a node twice would corrupt the list.
void link(item& parent, item& child) {
  child.readyPrev = parent.readyTail;
  child.readyNext = nullptr;
  if (parent.readyTail) {
    parent.readyTail->readyNext = &child;
  } else {
    parent.readyHead = &child;
  }
  parent.readyTail = &child;
  child.inParentReady = true;
}

void unlink(item& parent, item& child) {
  if (child.readyPrev) {
    child.readyPrev->readyNext = child.readyNext;
  } else {
    parent.readyHead = child.readyNext;
  }
  if (child.readyNext) {
    child.readyNext->readyPrev = child.readyPrev;
  } else {
    parent.readyTail = child.readyPrev;
  }
  child.readyPrev = child.readyNext = nullptr;
  child.inParentReady = false;
}

// Calls f with each segment of a path that starts with "/".
template <class F>
void forEachSegment(std::string_view path, F f) {
  // Drops the leading slash and yields the segments in order: "/a/b" gives "a", then "b". It stops
  // early when f returns false, or after the segment with no slash behind it.
  std::string_view rest = path.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    if (!f(rest.substr(0, slash)) || slash == std::string_view::npos) return;
    rest.remove_prefix(slash + 1);
  }
}

void printNode(std::ostream& out, const item& n, const std::string& prefix) {
  out << prefix << n.name << '\n';
  out << prefix << "  processing: " << (n.processing ? "true" : "false") << '\n';
  out << prefix << "  hasDecision: " << (n.decision ? "true" : "false") << '\n';
  for (const auto& [name, child] : n.children) printNode(out, *child, prefix + "  ");
}

}  // namespace

std::int64_t countDecisionsBelow(const item& n) {
  std::int64_t count = 0;
  for (const auto& [name, child] : n.children) {
    count += (child->decision ? 1 : 0) + countDecisionsBelow(*child);
  }
  return count;
}

tree::tree(std::string authId) : authId_(std::move(authId)) {
  root_.name = "root";
}

bool tree::add(const treesync::Decision& d) {
  item* n = &root_;
  forEachSegment(d.RelativePath, [&](std::string_view segment) {
    auto [it, inserted] = n->children.try_emplace(std::string(segment));
    if (inserted) {
      it->second = std::make_unique<item>();
      it->second->name = it->first;
      it->second->parent = n;
    }
    n = it->second.get();
    return true;
  });
  // Replacing a decision leaves processing and handedOut alone, so a node whose earlier decision
  // is under way stays unready until a completion releases it.
  const bool fresh = !n->decision;
  n->decision = d;
  refresh(n);
  return fresh;
}

const treesync::Decision* tree::next() {
  // When the root is ready, each node on the way down is ready too, so each readyHead is non-null
  // until a node holding a decision is reached.
  if (!ready(root_)) return nullptr;
  item* n = &root_;
  while (!n->decision) n = n->readyHead;
  n->processing = true;
  n->handedOut = decisionKey::Of(*n->decision);
  refresh(n);
  return &*n->decision;
}

completion tree::succeed(const treesync::Decision& d) {
  item* n = find(d.RelativePath);
  if (!n) return {};
  if (!n->decision || !decisionKey::Of(*n->decision).Matches(d)) {
    return {.released = releaseReplaced(n, d)};
  }
  n->processing = false;
  n->handedOut.reset();
  n->decision.reset();
  // A node that still has children stays as a plain junction, and its readiness now depends on
  // them.
  if (n->children.empty() && n->parent) {
    removeChild(n->parent, n->name);
  } else {
    refresh(n);
  }
  return {.removed = 1};
}

completion tree::failed(const treesync::Decision& d) {
  item* n = find(d.RelativePath);
  if (!n) return {};
  if (!n->decision || !decisionKey::Of(*n->decision).Matches(d)) {
    return {.released = releaseReplaced(n, d)};
  }
  // Failure drops the node's whole subtree: a node with two decision-holding descendants yields
  // removed = 3.
  const std::int64_t removed = 1 + countDecisionsBelow(*n);
  if (n->parent) removeChild(n->parent, n->name);
  return {.removed = removed};
}

bool tree::releaseReplaced(item* n, const treesync::Decision& d) {
  if (!n->processing || !n->handedOut || !n->handedOut->Matches(d)) return false;
  n->processing = false;
  n->handedOut.reset();
  refresh(n);
  logx::Debug("Released replaced decision", logx::String("user", authId_),
              logx::String("relative_path", d.RelativePath));
  return true;
}

void tree::print(std::ostream& out) const {
  printNode(out, root_, "");
}

item* tree::find(std::string_view path) {
  if (path == "/") return &root_;
  if (path.empty() || path.front() != '/') return nullptr;
  item* n = &root_;
  forEachSegment(path, [&](std::string_view segment) {
    auto it = n->children.find(std::string(segment));
    n = it == n->children.end() ? nullptr : it->second.get();
    return n != nullptr;
  });
  return n;
}

void tree::refresh(item* n) {
  // Stops at the root, or as soon as a node's list membership is already right, since then no
  // ancestor's list changes either.
  for (; n->parent; n = n->parent) {
    const bool r = ready(*n);
    if (r == n->inParentReady) return;
    if (r) {
      link(*n->parent, *n);
    } else {
      unlink(*n->parent, *n);
    }
  }
}

void tree::removeChild(item* p, std::string childName) {
  // A chain of nodes that only led to the removed one goes with it, up to the first ancestor
  // that holds a decision, has other children or is the root.
  while (!p->decision && p->parent && p->children.size() == 1) {
    childName = p->name;
    p = p->parent;
  }
  logx::Debug("Deleting child", logx::String("user", authId_), logx::String("parent", p->name),
              logx::String("child", childName));
  auto it = p->children.find(childName);
  // Unlinked before erasing, so no ready list keeps a pointer into the freed node.
  if (it->second->inParentReady) unlink(*p, *it->second);
  p->children.erase(it);
  refresh(p);
}

}  // namespace decision_storage::detail
