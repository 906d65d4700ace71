// Package decision: the decision stage of one user's session. It carries out the decisions of
// the engine on disk (placeholders inside the sync root), on the server and in the item
// database.
//
// HandleDecision routes each decision that the decision tree hands out: uploads to the upload
// queue, everything else to the queue of other decisions, each wrapped in an item keyed by a
// fresh UUID. HandleDecisionNotUpload and HandleDecisionUploadLocal run one attempt for one
// such item: the engine re-checks the decision first; a decision that no longer holds, or that
// would change the server where the user may not write ("/", "/shares", "/trash" directly, or a
// read-only share), is dropped from the tree with everything below it; a failed attempt puts
// the same item back on its queue, whose delay is the only back-off (there is no retry limit);
// a successful one clears the decision in the tree.
//
// Nothing local is removed or replaced unless the disk still holds exactly what the item
// database records as committed (size and modification time to the millisecond for files;
// every entry known and unchanged below a folder): a change the user made after the engine
// decided fails the attempt, and the re-check of the next attempt sees it. A conflict keeps
// every earlier conflict copy: a taken conflict name gets a counter ("a (Local Conflict)
// (2).txt").
//
// New placeholders carry the remote path as their identity, the server's times and size, and
// no data (except empty files, which are filled at once); their content is fetched on demand.
//
// Ownership: the stage shares ownership of everything in Options except the database, which
// the session owns and keeps open for as long as the stage is used. Threads: the stage is
// read-only after New. HandleDecision is called by the single decision watcher; the other
// operations by any number of workers at once, never two for the same path (the decision tree
// sees to that). Every call returns once its attempt is over; nothing is left running.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/internal/api/api.h"
#include "app/internal/controller/user/decision_storage/decision_storage.h"
#include "app/internal/controller/user/path/path.h"
#include "app/internal/controller/user/remotefs/remotefs.h"
#include "app/internal/controller/user/shell/shell.h"
#include "app/internal/db/idb/idb.h"
#include "engine/decision.h"
#include "engine/provider.h"
#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"
#include "x/queuex/queuex.h"

namespace decision {

// "operation in read-only location": the server must not be changed at this place. Permission
// refusals wrap it.
extern const errorx::Error ErrOperationInReadOnly;
// "local item changed": the disk no longer holds what the item database records as committed,
// so local data is left alone and the attempt fails.
extern const errorx::Error ErrLocalItemChanged;

using StringQueue = queuex::Queue<std::string, std::string>;
using DecisionQueue = queuex::Queue<std::string, treesync::Decision>;
using DecisionItem = queuex::ItemPtr<std::string, treesync::Decision>;

class Handle {
 public:
  virtual ~Handle() = default;

  // Routes d to the upload queue or the queue of other decisions. A decision that cannot be
  // wrapped is dropped from the tree; one that cannot be queued (only while the session stops)
  // stays handed out.
  virtual void HandleDecision(const contextx::Sync& ctx, const treesync::Decision& d) = 0;
  // One attempt at a decision other than an upload.
  virtual void HandleDecisionNotUpload(const contextx::Sync& ctx, const DecisionItem& item) = 0;
  // One attempt at an upload: the file is made a placeholder, its content sent with progress
  // reports to the status service, and the new etag committed in the item database.
  virtual void HandleDecisionUploadLocal(const contextx::Sync& ctx, const DecisionItem& item) = 0;

  // Makes a placeholder named child.GetLocalName() in the local folder of parent, marked in
  // sync, with the child's times and size, its remote path as identity and a pin state (the
  // user's option for "/home", inherited for everything else). An empty file is filled at once.
  [[nodiscard]] virtual errorx::Error CreatePlaceholder(const path::RemotePath& parent,
                                                        const api::FolderChild& child) = 0;
};

struct Options {
  std::string sub{};  // the user; the "user" field of every log entry
  // The user's choice for "/home" (pinned when true); read once when the session started.
  std::function<bool()> areHomeItemsPinnedByDefault{};
  // Stops every running download at or below a local path.
  std::function<void(const path::LocalPath&)> cancelDownload{};
  std::shared_ptr<api::Handle> api{};
  std::shared_ptr<path::Path> pathx{};
  std::shared_ptr<remotefs::Handle> rfs{};
  std::shared_ptr<shell::Shell> shell{};
  idb::DB* udb = nullptr;
  std::shared_ptr<treesync::Provider> syncProvider{};  // re-checks each decision
  std::shared_ptr<StringQueue> checkChangesQueue{};
  std::shared_ptr<decision_storage::Handle> decisionQueue{};
  std::shared_ptr<StringQueue> hydrationChecks{};
  std::shared_ptr<DecisionQueue> localDecisionQueue{};  // decisions other than uploads
  std::shared_ptr<DecisionQueue> uploadQueue{};
};

// The stage over the given parts; starts nothing.
std::shared_ptr<Handle> New(Options options);

}  // namespace decision
