/*
 * Tests how a removal added to a batch drops the earlier removals it covers, how coverage respects
 * separators for each path style, and the key that eventItem builds.
 */
#include <gtest/gtest.h>

#include "app/internal/controller/user/discover/events.h"

namespace discover {
namespace {

using windowsx::FSEvent;

FSEvent rm(std::string name) {
  return {std::move(name), windowsx::Remove};
}
FSEvent wr(std::string name) {
  return {std::move(name), windowsx::Write};
}

// In the first row, removing /d drops the removals of /d/sub/b and /d/a, keeps the write to /d/c
// and returns true. An op combining Remove with Rename is not equal to Remove, so it neither drops
// nor extends.
TEST(EventBatchTest, RemovalsDropTheRemovalsTheyCover) {
  struct Row {
    const char* name;
    std::vector<FSEvent> collected;
    FSEvent next;
    std::vector<FSEvent> want;
    bool extends;
  };
  const Row rows[] = {
      {"FolderRemovalCoversItsContent",
       {rm("/d/sub/b"), rm("/d/a"), wr("/d/c")},
       rm("/d"),
       {wr("/d/c"), rm("/d")},
       true},
      {"RepeatedRemovalKeepsTheLatest", {rm("/d/a")}, rm("/d/a"), {rm("/d/a")}, true},
      {"SiblingSharingAPrefixIsKept",
       {rm("/dx"), rm("/d2/a")},
       rm("/d"),
       {rm("/dx"), rm("/d2/a"), rm("/d")},
       true},
      {"ParentRemovalDoesNotCoverIt", {rm("/d")}, rm("/d/a"), {rm("/d"), rm("/d/a")}, true},
      {"OtherKindsNeitherDropNorExtend", {rm("/d/a")}, wr("/d"), {rm("/d/a"), wr("/d")}, false},
      {"RemovalWithRenameIsNotARemoval",
       {rm("/d/a")},
       {"/d", windowsx::Remove | windowsx::Rename},
       {rm("/d/a"), {"/d", windowsx::Remove | windowsx::Rename}},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<FSEvent> batch = row.collected;
    EXPECT_EQ(addToBatch(filepathx::Style::kSlash, batch, row.next), row.extends);
    EXPECT_EQ(batch, row.want);
  }
}

TEST(EventBatchTest, CoverageFollowsThePathRules) {
  using filepathx::Style;
  // Windows style takes both slashes as separators, while slash style does not take the backslash
  // as one; an equal path counts as covered.
  EXPECT_TRUE(coveredByRemoval(Style::kWindows, R"(C:\D\d\a)", R"(C:\D\d)"));
  EXPECT_TRUE(coveredByRemoval(Style::kWindows, R"(C:\D\d/a)", R"(C:\D\d)"));
  EXPECT_FALSE(coveredByRemoval(Style::kWindows, R"(C:\D\dx)", R"(C:\D\d)"));
  EXPECT_FALSE(coveredByRemoval(Style::kSlash, R"(/D/d\a)", "/D/d"));
  EXPECT_TRUE(coveredByRemoval(Style::kSlash, "/D/d", "/D/d"));
}

TEST(EventItemTest, KeyIsTheKindAndThePath) {
  const eventItem create({"/drive/a", windowsx::Create});
  const eventItem write({"/drive/a", windowsx::Write});
  // The key is the op's name, a bar and the path, so only events of the same kind on the same path
  // share one.
  EXPECT_EQ(create.Key(), "CREATE|/drive/a");
  EXPECT_NE(create.Key(), write.Key());
  EXPECT_EQ(write.Value(), (FSEvent{"/drive/a", windowsx::Write}));
}

}  // namespace
}  // namespace discover
