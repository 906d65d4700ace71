#include "engine/groups.h"

#include <gtest/gtest.h>

namespace treesync {
namespace {

LocalItem L(std::string p, std::string etag = "") {
  return LocalItem{std::move(p), false, std::move(etag), CommitedFlag::CommitedYes};
}
RemoteItem R(std::string p, std::string etag = "") {
  return RemoteItem{std::move(p), false, std::move(etag)};
}

// The groups as item lists, for comparison.
LocalItems exports(const Groups& g) {
  LocalItems out;
  for (auto i : g.exportList) out.push_back(g.local[i]);
  return out;
}
RemoteItems imports(const Groups& g) {
  RemoteItems out;
  for (auto j : g.importList) out.push_back(g.remote[j]);
  return out;
}
using Pairs = std::vector<std::pair<LocalItem, RemoteItem>>;
Pairs conflicts(const Groups& g) {
  Pairs out;
  for (std::size_t k = 0; k < g.conflicts.size(); ++k) {
    const Conflict c = g.conflict(k);
    out.emplace_back(c.li, c.ri);
  }
  return out;
}

TEST(ClassifyGroupsTest, KeepsSourceOrderInEveryList) {
  const LocalItems local = {L("/e"), L("/b", "l1"), L("/d"), L("/a", "l2"), L("/c")};
  const RemoteItems remote = {R("/z"), R("/a", "r2"), R("/y"), R("/b", "r1"), R("/x")};
  const Groups g = classifyGroups(local, remote);
  EXPECT_EQ(exports(g), (LocalItems{L("/e"), L("/d"), L("/c")}));
  EXPECT_EQ(imports(g), (RemoteItems{R("/z"), R("/y"), R("/x")}));
  // Local order, not remote order.
  EXPECT_EQ(conflicts(g), (Pairs{{L("/b", "l1"), R("/b", "r1")}, {L("/a", "l2"), R("/a", "r2")}}));
}

TEST(ClassifyGroupsTest, DuplicatePathsAreKeptNotMerged) {
  // The local side lists /a twice: two pairs, both with the first remote /a. The remote side
  // lists /a twice too: the second one has a local match, so it is not an import.
  const LocalItems local = {L("/a", "l1"), L("/a", "l2"), L("/only", "x"), L("/only", "y")};
  const RemoteItems remote = {R("/a", "r1"), R("/new", "n1"), R("/a", "r2"), R("/new", "n2")};
  const Groups g = classifyGroups(local, remote);
  EXPECT_EQ(conflicts(g), (Pairs{{L("/a", "l1"), R("/a", "r1")}, {L("/a", "l2"), R("/a", "r1")}}));
  EXPECT_EQ(exports(g), (LocalItems{L("/only", "x"), L("/only", "y")}));
  EXPECT_EQ(imports(g), (RemoteItems{R("/new", "n1"), R("/new", "n2")}));
}

TEST(ClassifyGroupsTest, PathsCompareAsExactBytes) {
  const Groups g = classifyGroups({L("/A.txt"), L("/a.txt")}, {R("/a.txt"), R("/a.txt ")});
  EXPECT_EQ(exports(g), (LocalItems{L("/A.txt")}));
  EXPECT_EQ(imports(g), (RemoteItems{R("/a.txt ")}));
  EXPECT_EQ(conflicts(g), (Pairs{{L("/a.txt"), R("/a.txt")}}));
}

TEST(ClassifyGroupsTest, OneSideEmpty) {
  EXPECT_EQ(exports(classifyGroups({L("/a")}, {})), (LocalItems{L("/a")}));
  EXPECT_EQ(imports(classifyGroups({}, {R("/a")})), (RemoteItems{R("/a")}));
}

TEST(IsDirectChildTest, Table) {
  struct Case {
    std::string_view folder, path;
    bool want;
  };
  const Case cases[] = {
      {"/", "/home", true},
      {"/home", "/home/a.txt", true},
      {"/home", "/home/a b (1).txt", true},
      {"/home", "/home/..x", true},
      {"/home", "/home", false},        // the folder itself
      {"/home", "/home/a/b", false},    // grandchild
      {"/home", "/homework/a", false},  // sibling sharing a prefix
      {"/home", "/other/a", false},     // elsewhere
      {"/home", "/home/", false},       // empty name
      {"/home", "/home/.", false},      // "."
      {"/home", "/home/..", false},     // ".."
      {"/", "/", false},                // the root listing itself
      {"/", "/..", false},
      {"/", "home", false},  // not absolute
      {"/", "", false},
      {"/a//b", "/a//b/c", false},      // empty element above the name
      {"/a/../b", "/a/../b/c", false},  // ".." above the name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isDirectChild(c.folder, c.path), c.want) << c.folder << " " << c.path;
  }
}

TEST(ParentPathTest, Table) {
  EXPECT_EQ(parentPath("/home/a/b.txt"), "/home/a");
  EXPECT_EQ(parentPath("/home"), "/");
  EXPECT_EQ(parentPath("/"), "/");
  EXPECT_EQ(parentPath("a"), ".");
}

}  // namespace
}  // namespace treesync
