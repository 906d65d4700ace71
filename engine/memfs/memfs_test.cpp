/*
 * Tests the in-memory trees that serve as the two sides. A RemoteTree keeps each folder's children
 * in insertion order and keeps a path that Add lists twice. Put replaces an entry in place or
 * appends a new one, and Remove drops an item with everything below it. A LocalTree can hold raw
 * entries under any folder, returns an injected error for a folder until it is cleared, and counts
 * its listing calls.
 */
#include "engine/memfs/memfs.h"

#include <gtest/gtest.h>

namespace memfs {
namespace {

using treesync::CommitedFlag;
using treesync::LocalItem;
using treesync::RemoteItem;

// Renders each item as path@etag, so one vector comparison checks order, duplicates and etags
// together.
std::vector<std::string> paths(const std::vector<RemoteItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.RelativePath + "@" + i.Etag);
  return out;
}

TEST(MemfsTest, ListingsKeepOrderAndEdits) {
  RemoteTree t;
  t.Add({"/home", true, ""});
  t.Add({"/home/b", false, "1"});
  t.Add({"/home/a", false, "2"});
  t.Add({"/home/a", false, "3"});  // Add lists a path twice
  t.Add({"/home/d", true, ""});
  t.Add({"/home/d/x", false, "4"});
  EXPECT_EQ(paths(*t.GetChildren("/")), (std::vector<std::string>{"/home@"}));
  EXPECT_EQ(paths(*t.GetChildren("/home")),
            (std::vector<std::string>{"/home/b@1", "/home/a@2", "/home/a@3", "/home/d@"}));

  t.Put({"/home/b", false, "9"});  // replaced in place
  t.Put({"/home/c", false, "5"});  // appended
  EXPECT_EQ(
      paths(*t.GetChildren("/home")),
      (std::vector<std::string>{"/home/b@9", "/home/a@2", "/home/a@3", "/home/d@", "/home/c@5"}));

  t.Remove("/home/d");  // the item and everything below it
  EXPECT_EQ(paths(*t.GetChildren("/home")),
            (std::vector<std::string>{"/home/b@9", "/home/a@2", "/home/a@3", "/home/c@5"}));
  EXPECT_TRUE(t.GetChildren("/home/d")->empty());
  // Five items remain: /home, b, both a entries and c. Removing d took /home/d/x with it.
  EXPECT_EQ(t.Size(), 5u);
}

TEST(MemfsTest, FailuresAndRawItems) {
  LocalTree t;
  t.AddRaw("/home", LocalItem{"/elsewhere", false, "", CommitedFlag::CommitedNo});
  ASSERT_EQ(t.GetChildren("/home")->size(), 1u);
  const errorx::Error boom = errorx::New("disk gone");
  t.FailOn("/home", boom);
  auto r = t.GetChildren("/home");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), boom);
  t.FailOn("/home", {});
  EXPECT_TRUE(t.GetChildren("/home").has_value());
  // All three GetChildren calls are counted, the failing one included.
  EXPECT_EQ(t.Calls(), 3u);
}

}  // namespace
}  // namespace memfs
