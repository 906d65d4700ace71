// The committed state of a local item, as the item database stores it.
#pragma once

#include <cstdint>
#include <string_view>

namespace treesync {

// Signed; the numbers are stored in the item database and must not change.
enum class CommitedFlag : std::int32_t {
  CommitedYes = 0,                     // in step with the server at the item's etag
  CommitedNo = 1,                      // carries a change the server has not received
  CommitedAwaitingRemoteDeletion = 2,  // deleted locally; the server deletion is pending
};

// "CommitedYes", "CommitedNo", "CommitedAwaitingRemoteDeletion"; empty for any other value.
constexpr std::string_view ToString(CommitedFlag flag) {
  switch (flag) {
    case CommitedFlag::CommitedYes:
      return "CommitedYes";
    case CommitedFlag::CommitedNo:
      return "CommitedNo";
    case CommitedFlag::CommitedAwaitingRemoteDeletion:
      return "CommitedAwaitingRemoteDeletion";
  }
  return {};
}

}  // namespace treesync
