// The decision engine's vocabulary: the items both sides report, the decisions the engine
// emits with the state that led to each, and the callback that receives them.
//
// Everything here is a plain value type; the functions are pure and may be called from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/commited_flag.h"
#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"

namespace treesync {

// What the executing stages do for a decision. The numbers are part of the vocabulary shared
// with the rest of the system and must not change.
enum class DecisionFlag : std::int32_t {
  DecisionUploadLocal = 0,                   // send the local file to the server
  DecisionCreateDirLocal = 1,                // create, or take over, the folder locally
  DecisionCreateDirRemote = 2,               // create the folder on the server
  DecisionDownloadRemote = 3,                // bring the remote file to the local side
  DecisionDeleteLocal = 4,                   // remove the item locally
  DecisionDeleteRemote = 5,                  // delete the item on the server
  DecisionConflict = 6,                      // both sides changed
  DecisionDeleteLocalAndCreateDirLocal = 7,  // replace the local item by a local folder
  DecisionDeleteLocalAndDownloadRemote = 8,  // replace the local folder by the remote file
};

// The flag's name ("DecisionUploadLocal", ...); empty for any value outside 0..8.
std::string_view ToString(DecisionFlag flag);

// One child of a folder as the local side reports it. RelativePath is "/"-separated from the
// root of the user's tree ("/home/a.txt"); Etag is the last server etag recorded for the local
// copy and may be empty.
struct LocalItem {
  std::string RelativePath;
  bool Dir = false;
  std::string Etag;
  CommitedFlag Commited = CommitedFlag::CommitedYes;

  friend bool operator==(const LocalItem&, const LocalItem&) = default;
};

// One child of a folder as the remote side reports it. Etag is empty when the server gave none.
struct RemoteItem {
  std::string RelativePath;
  bool Dir = false;
  std::string Etag;

  friend bool operator==(const RemoteItem&, const RemoteItem&) = default;
};

using LocalItems = std::vector<LocalItem>;
using RemoteItems = std::vector<RemoteItem>;

// The state that led to a decision. The fields of a side that was not seen keep their zero
// values; LocalItemCommited is then empty, not "CommitedYes".
struct DecisionWhy {
  bool LocalItemPresent = false;
  bool LocalItemDir = false;
  std::string LocalItemEtag;
  std::string LocalItemCommited;
  bool RemoteItemPresent = false;
  bool RemoteItemDir = false;
  std::string RemoteItemEtag;

  // One compact JSON object with all seven keys, in field order, nothing omitted:
  // {"local_item_present":true,"local_item_dir":false,"local_item_etag":"abc",...}.
  std::string ToJSONString() const;

  friend bool operator==(const DecisionWhy&, const DecisionWhy&) = default;
};

// One unit of work for a path. RemoteValidEtag is the etag under which the decision holds;
// RemoteIsDir tells whether the item to act on is a folder.
struct Decision {
  std::string RelativePath;
  DecisionFlag Flag = DecisionFlag::DecisionUploadLocal;
  std::string RemoteValidEtag;
  bool RemoteIsDir = false;
  DecisionWhy Why;

  friend bool operator==(const Decision&, const Decision&) = default;
};

// Receives each emitted decision, on the thread running the check, in emission order. A
// returned error stops the check and comes back out of it unchanged.
using DecisionCallback = std::function<errorx::Error(const contextx::Sync&, Decision)>;

}  // namespace treesync
