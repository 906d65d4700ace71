/*
 * Checks the flag names, including values outside the enums, and the exact JSON text of
 * DecisionWhy for an empty value, a filled one and etags that need escaping.
 */
#include "engine/decision.h"

#include <gtest/gtest.h>

namespace treesync {
namespace {

TEST(DecisionFlagTest, NamesAndOutOfRange) {
  struct Case {
    int value;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "DecisionUploadLocal"},
      {1, "DecisionCreateDirLocal"},
      {2, "DecisionCreateDirRemote"},
      {3, "DecisionDownloadRemote"},
      {4, "DecisionDeleteLocal"},
      {5, "DecisionDeleteRemote"},
      {6, "DecisionConflict"},
      {7, "DecisionDeleteLocalAndCreateDirLocal"},
      {8, "DecisionDeleteLocalAndDownloadRemote"},
      {9, ""},
      {-1, ""},
  };
  for (const auto& c : cases) {
    // Both enums are int32-based, so casting 9 or -1 is valid and must map to an empty name.
    EXPECT_EQ(ToString(static_cast<DecisionFlag>(c.value)), c.want) << c.value;
  }
}

TEST(CommitedFlagTest, NamesAndOutOfRange) {
  EXPECT_EQ(ToString(static_cast<CommitedFlag>(0)), "CommitedYes");
  EXPECT_EQ(ToString(static_cast<CommitedFlag>(1)), "CommitedNo");
  EXPECT_EQ(ToString(static_cast<CommitedFlag>(2)), "CommitedAwaitingRemoteDeletion");
  EXPECT_EQ(ToString(static_cast<CommitedFlag>(3)), "");
  EXPECT_EQ(ToString(static_cast<CommitedFlag>(-1)), "");
}

TEST(DecisionWhyTest, ZeroValueHasEveryKeyInOrder) {
  // The output is compared as one exact string, so any change of key order or spacing fails this
  // test.
  EXPECT_EQ(DecisionWhy{}.ToJSONString(),
            R"({"local_item_present":false,"local_item_dir":false,"local_item_etag":"",)"
            R"("local_item_commited":"","remote_item_present":false,"remote_item_dir":false,)"
            R"("remote_item_etag":""})");
}

TEST(DecisionWhyTest, BothSidesSeen) {
  // The positional values follow the field order: present, dir, etag and commited for the local
  // side, then present, dir and etag for the remote side.
  const DecisionWhy why{true, false, "abc", "CommitedNo", true, false, "xyz"};
  EXPECT_EQ(why.ToJSONString(),
            R"({"local_item_present":true,"local_item_dir":false,"local_item_etag":"abc",)"
            R"("local_item_commited":"CommitedNo","remote_item_present":true,)"
            R"("remote_item_dir":false,"remote_item_etag":"xyz"})");
}

TEST(DecisionWhyTest, EtagsFromTheServerAreEscaped) {
  // An etag is outside input: quotes, backslashes and control characters must not break the
  // JSON that goes into the logs. Non-ASCII UTF-8 passes through unchanged.
  DecisionWhy why;
  why.LocalItemEtag = "W/\"a\\b\"";
  // The length is given explicitly: six bytes, holding a newline, a 0x01 control byte and a
  // two-byte UTF-8 sequence among plain letters.
  why.RemoteItemEtag = std::string("x\n\x01y\xc3\xa9", 6);
  const std::string json = why.ToJSONString();
  EXPECT_NE(json.find(R"("local_item_etag":"W/\"a\\b\"")"), std::string::npos) << json;
  EXPECT_NE(json.find("\"remote_item_etag\":\"x\\n\\u0001y\xc3\xa9\"}"), std::string::npos) << json;
}

}  // namespace
}  // namespace treesync
