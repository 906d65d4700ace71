// Package shell: the per-user Explorer status service and the dressing of special folders.
//
// Components report the transfer state of items (an upload waiting, in progress, failed, a
// conflict warning) through UpdateOsUiStatus and ask for a folder's state to be refreshed
// through UpdateDirStatus. Showing these states is not part of this client: both calls accept
// every report, return at once without error and change nothing. The status queue they would
// feed exists (5 s delay, a repeated report keeps the first due time) and stays empty.
//
// HandleItem (reached through the path service) dresses the special folders for Explorer:
// "/home", "/shares", "/trash" and each share directly below "/shares" get a hidden system
// "desktop.ini" (UTF-16LE, no byte-order mark) that names an icon and a translated display
// name, and the folder itself becomes read-only plus system. The ini of "/home", "/shares" and
// "/trash" is written once; a share's is rewritten on every call, since its name may change.
// A written ini is marked in sync and pinned as excluded in the cloud files layer, so it is
// never uploaded. HandleItem never fails: problems are logged and the call may be repeated.
//
// Ownership: the service keeps the path service and the share-name lookup, both of which must
// outlive it. Threads: every operation may be called from any thread; HandleItem may run for
// the same folder from several threads at once, in which case the second writer of the ini
// fails with "Unable to create file" and the first one's text stands.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/internal/controller/user/path/path.h"
#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"

namespace shell {

// A set of Windows sync transfer status flags.
using osUIStatus = std::uint32_t;
inline constexpr osUIStatus StatusNone = 0;
inline constexpr osUIStatus StatusNeedsUpload = 1;
inline constexpr osUIStatus StatusTransferring = 4;  // with bytes done and total
inline constexpr osUIStatus StatusError = 16;        // with done and total
inline constexpr osUIStatus StatusWarning = 128;

class Shell : public path::Shell {
 public:
  // Accepted without effect; never blocks and never fails.
  [[nodiscard]] virtual errorx::Error UpdateOsUiStatus(
      const path::LocalPath& localPath, osUIStatus status,
      std::optional<std::uint64_t> transferCompleted = std::nullopt,
      std::optional<std::uint64_t> transferTotal = std::nullopt) = 0;
  // A request to refresh a walked folder's state. Accepted without effect; never fails.
  [[nodiscard]] virtual errorx::Error UpdateDirStatus(const path::LocalPath& localPath) = 0;
  // Reports waiting in the status queue (always 0 here).
  virtual std::size_t QueueLen() const = 0;
};

// The display name of the share at p (a direct child of "/shares") as the server reports it;
// an error when the remote tree does not know it. The session binds it to the remote tree
// cache's GetChild.
using ShareNameLookup = std::function<errorx::Result<std::string>(const path::RemotePath& p)>;

// The service of user `sub` (logged as "user"). The status queue runs on ctx until it ends.
std::shared_ptr<Shell> New(const contextx::Sync& ctx, const path::Path& pathx, std::string sub,
                           ShareNameLookup shareName);

// The text of a special folder's desktop.ini, encoded as it is written: three CRLF-ended lines
// in UTF-16LE without byte-order mark. Bytes of displayName that are not UTF-8 become U+FFFD.
std::string DesktopIniBytes(int iconIndex, std::string_view displayName);

}  // namespace shell
