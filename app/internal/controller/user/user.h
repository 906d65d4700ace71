// Package user: one signed-in user's synchronisation session, its record and its main loop.
//
// The record (handle) holds what the session's stages share: the session context, who the
// user is, the path model, the decision engine, the local walk and the queues between the
// stages. The main loop runs on the session's main task: the initial synchronisation (walk the
// local tree into the item database, then let the engine compare the whole tree), retried every
// 10 s of the context's clock until it succeeds; then one engine check per folder taken from
// the check-changes queue until the session context ends. A folder whose check fails goes back
// on the queue; a fault (an exception) inside either stage is caught and logged, and the whole
// cycle starts again from the initial synchronisation.
//
// TakeDecision is the engine's decision callback: decisions on paths that take no part in
// synchronisation are dropped, every other one goes into the decision tree queue.
//
// On-demand downloads: the cloud files layer asks for a placeholder's missing byte range through
// fetchDataCallback; each request gets a task of its own that streams exactly that range from
// the file API into the placeholder in 128 KiB transfers, reporting progress after each, and
// that always completes the request: with the data, or with an error or cancelled status. The
// stop functions of running downloads are kept by request (signature: local path, offset and
// length) so that the cancel callback and CancelDownload can stop them; an entry leaves when its
// download ends.
//
// Renames: the cloud files layer asks before a rename inside the sync root
// (notifyRenameCallback), which is acknowledged unless it would move something into, out of or
// between shares or rename a share; after a rename (notifyRenameCompletionCallback) the move is
// carried over to the server and the item database while file-system event handling is paused,
// or, offline, recorded in the database when it starts in "/home" and its whole tree is on
// disk; a move that cannot be carried over is undone on disk. The Linux layer sees renames only
// after the fact, so the completion callback applies the same refusal rules and undoes a
// refused rename; there it also leaves to event handling what Windows never reports (items that
// are not placeholders, moves across the storage folder's edge), and recognises the reports of
// its own undoing renames. Renames to or from conflict copies are never carried over.
//
// Ownership: the session's assembly creates the record, owns it, and gives it the engine with
// SetSync before the loop runs; the record shares ownership of the parts it is given.
// Threads: loopMainWithFail and the steps below it run on the main task only; TakeDecision is
// called by the engine on the thread running the check. The fetch and cancel callbacks are
// called on threads of the cloud files layer, several at once; they only start or stop work and
// return at once. CancelDownload may be called from any thread. Download tasks register on the
// session context, so stopping it cancels them and waits for them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/internal/controller/user/cf_transfer.h"
#include "app/internal/controller/user/decision_storage/decision_storage.h"
#include "app/internal/controller/user/moved_back.h"
#include "app/internal/controller/user/path/path.h"
#include "engine/decision.h"
#include "engine/provider.h"
#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"
#include "x/queuex/queuex.h"
#include "x/syncx/syncx.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace api {
class Handle;
}
namespace decision {
class Handle;
}
namespace discover {
class Handle;
}
namespace frontnotify {
class Handle;
}
namespace hydration {
class Handle;
}
namespace idb {
class DB;
}
namespace localfs {
class LocalFS;
}
namespace remotefs {
class Handle;
}
namespace shell {
class Shell;
}
namespace httpx {
class ResponseBody;
}
namespace transactionx {
class Transaction;
}

namespace user {

using StringQueue = queuex::Queue<std::string, std::string>;
using DecisionQueue = queuex::Queue<std::string, treesync::Decision>;

// The queues between the stages of one session.
struct queues {
  std::shared_ptr<StringQueue> checkChanges{};  // folders for the engine to check; no delay
  std::shared_ptr<decision_storage::Handle> decisionTree{};  // every decision, in path order
  std::shared_ptr<StringQueue> hydration{};   // paths whose hydration state needs a look; 4 s
  std::shared_ptr<DecisionQueue> decision{};  // decisions other than uploads; 1 s
  std::shared_ptr<DecisionQueue> upload{};    // upload decisions; 1 s
};

// Who and where.
struct userInfo {
  std::string authId{};       // the user's account id; the "user" field of every log entry
  std::string mountPath{};    // the user's default folder
  std::string storagePath{};  // the folder that is the user's sync root
};

// Brings the item database up to date with the disk below a remote path ("/" for everything).
using WalkFunc = std::function<errorx::Error(const contextx::Sync&, const std::string&)>;

class handle {
 public:
  struct Parts {
    contextx::Sync ctx{};  // the session's own context; its clock drives the retry timing
    userInfo info{};
    std::shared_ptr<path::Path> path{};
    WalkFunc walk{};
    queues q{};
    std::shared_ptr<api::Handle> api{};  // the file API client; serves on-demand downloads
    // The cloud files calls of on-demand downloads; null: the cloud files layer itself.
    std::shared_ptr<CfTransfer> transfer{};
    // The stages of an assembled session (see session.h); tests of one stage leave them null.
    // Renames use db, remote (whether the server is reachable), discovery (paused while a
    // rename is carried over; without it nothing is paused) and hydration; without remote the
    // server counts as unreachable.
    std::shared_ptr<idb::DB> db{};  // open until the session's shutdown closes it
    std::shared_ptr<remotefs::Handle> remote{};
    std::shared_ptr<shell::Shell> shell{};
    std::shared_ptr<hydration::Handle> hydration{};
    std::shared_ptr<localfs::LocalFS> local{};
    std::shared_ptr<discover::Handle> discovery{};
    std::shared_ptr<decision::Handle> decision{};
    std::shared_ptr<frontnotify::Handle> front{};
    // The connection of the sync root; none when it is not connected.
    std::optional<cfapi::CfConnectionKey> key{};
  };

  explicit handle(Parts parts);
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;

  // The decision engine, built with TakeDecision as its callback; set once before the loop.
  void SetSync(std::shared_ptr<treesync::Provider> sync);

  const contextx::Sync& Ctx() const { return parts_.ctx; }
  const userInfo& Info() const { return parts_.info; }
  const queues& Queues() const { return parts_.q; }
  const Parts& Stages() const { return parts_; }

  // A momentary view of the session's work, for progress displays and for telling when
  // everything is synchronised: nothing being checked and nothing waiting in any queue. Never
  // waits; callable from any thread.
  struct Activity {
    bool initialSyncDone = false;  // the current cycle's initial synchronisation succeeded
    bool checking = false;         // a walk or an engine check is running
    std::int64_t foldersToCheck = 0;
    std::int64_t decisions = 0;        // in the decision tree, handed out or not
    std::int64_t queuedDecisions = 0;  // in the decision and upload queues
    std::int64_t hydrationChecks = 0;

    // Nothing running and nothing waiting.
    bool Idle() const {
      return initialSyncDone && !checking && foldersToCheck == 0 && decisions == 0 &&
             queuedDecisions == 0 && hydrationChecks == 0;
    }
  };
  Activity GetActivity() const;

  // Queues d unless its path is skipped. Fails only with ctx's error when ctx has ended; a
  // decision that cannot be queued is logged and dropped, so that the check goes on.
  errorx::Error TakeDecision(const contextx::Sync& ctx, const treesync::Decision& d);

  // The cloud files layer asks for the byte range of params in the placeholder of info. Starts
  // the download and returns; a request that cannot be served is completed with
  // STATUS_UNSUCCESSFUL at once. Null records are logged and ignored.
  void fetchDataCallback(const cfapi::CfCallbackInfo* info,
                         const cfapi::CfCallbackParametersFetchData* params);
  // The cloud files layer withdraws the request for the range of params: stops the download
  // that serves exactly that range, if it still runs.
  void cancelFetchDataCallback(const cfapi::CfCallbackInfo* info,
                               const cfapi::CfCallbackParametersCancel* params);
  // Stops every running download whose local path begins with the text of localPath: the file
  // itself and everything below a folder (and any sibling whose name merely starts the same).
  void CancelDownload(const path::LocalPath& localPath);
  // Downloads started and not yet ended.
  std::size_t DownloadsInProgress() const;

  // The cloud files layer asks whether the rename of params may go ahead: acknowledged with
  // success, or with STATUS_ACCESS_DENIED when it would move an item into, out of or between
  // shares, or rename a share.
  void notifyRenameCallback(const cfapi::CfCallbackInfo* info,
                            const cfapi::CfCallbackParametersNotifyRename* params);
  // A rename has happened on disk: carries it over to the server and the item database, or
  // undoes it. Returns when done; the session context waits for it.
  void notifyRenameCompletionCallback(
      const cfapi::CfCallbackInfo* info,
      const cfapi::CfCallbackParametersNotifyRenameCompletion* params);
  // Moves the item on the server (30 s at most), then in the item database.
  [[nodiscard]] errorx::Error moveFsItemRemote(const path::RemotePath& src,
                                               const path::RemotePath& dst);
  // Offline: marks src and everything below it as awaiting deletion on the server; the item at
  // dst is recorded as new by event handling or the next walk.
  [[nodiscard]] errorx::Error moveFsItemLocal(const path::RemotePath& src,
                                              const path::RemotePath& dst);

  // One cycle: the initial synchronisation, then the main loop. True when a fault ended it and
  // it must be run again; false once the session context has ended.
  bool loopMainWithFail();
  // Tries the initial synchronisation 1 ms after entry and then every 10 s until one attempt
  // is over. True when the session context ended first.
  bool initialSyncRetry();
  // One attempt: walk "/" then check "/". True when it is over (done, or the session is
  // stopping); false when it failed and must be retried.
  bool initSync();
  // Checks the folders of the check-changes queue one at a time until the session context
  // ends.
  void mainLoop();

 private:
  // Runs an engine check on a thread whose stack fits the deepest folder tree; a fault inside
  // it comes back out on the calling thread.
  errorx::Error runCheck(const std::function<errorx::Error()>& check);

  // A requested range: the local path's text, then offset and length in decimal.
  using DownloadSignature = std::string;
  // The operation of one fetch request, with the correlation vector its record points to.
  struct osFetchDataParameters {
    cfapi::CfOperationInfo op{};
    std::shared_ptr<const cfapi::CorrelationVector> correlation{};
  };
  // A running download: its stop function, and a number that tells it from a later download of
  // the same range.
  struct downloadEntry {
    std::uint64_t id = 0;
    contextx::StopFunc stop{};
  };

  void fetchFileToLocal(std::shared_ptr<const transactionx::Transaction> trs,
                        const path::LocalPath& localPath, const path::RemotePath& remotePath,
                        std::int64_t offset, std::int64_t length,
                        const DownloadSignature& signature, const osFetchDataParameters& params);
  // How a download ended, and so what the request is told: nothing more (delivered, or dropped
  // by Windows), STATUS_UNSUCCESSFUL (failed) or STATUS_CANCELLED (cancelled).
  enum class downloadEnd { kDelivered, kDropped, kFailed, kCancelled };
  downloadEnd download(const contextx::Sync& dl, const transactionx::Transaction& trs,
                       const path::LocalPath& localPath, const path::RemotePath& remotePath,
                       std::int64_t offset, std::int64_t length,
                       const osFetchDataParameters& params);
  downloadEnd osFetchFileToLocal(const contextx::Sync& dl, const transactionx::Transaction& trs,
                                 const path::LocalPath& localPath, httpx::ResponseBody& body,
                                 std::int64_t offset, std::int64_t length,
                                 const osFetchDataParameters& params);
  // Stores the stop function under the signature, replacing an earlier one; returns the id
  // that endingDownload takes.
  std::uint64_t startingDownload(const DownloadSignature& signature, contextx::StopFunc stop);
  // Removes the signature's entry unless a later download has replaced it.
  void endingDownload(const DownloadSignature& signature, std::uint64_t id);
  void cancelDownload(const DownloadSignature& signature);
  void finishRequest(downloadEnd end, const path::LocalPath& localPath, std::int64_t offset,
                     std::int64_t length, const osFetchDataParameters& params);
  void notifyDownloadError(const path::LocalPath& localPath, std::int64_t offset,
                           std::int64_t length, const osFetchDataParameters& params);
  void notifyDownloadCancel(const path::LocalPath& localPath, std::int64_t offset,
                            std::int64_t length, const osFetchDataParameters& params);
  CfTransfer& transfer();

  // Whether moving src to dst keeps every share whole: true outside "/shares", and within one
  // share; false into, out of or between shares, and for a share itself.
  bool renameKeepsShares(const path::RemotePath& src, const path::RemotePath& dst) const;
  // Whether a completed rename is one for the server at all; see the package comment.
  bool renameToCarryOver(const path::LocalPath& src, const path::LocalPath& dst) const;
  // The rest of the completion callback, between pausing and resuming event handling.
  void carryOverRename(const path::LocalPath& src, const path::LocalPath& dst);
  // Marks the moved item in sync when the database records it as committed.
  void updateInSyncAfterRename(const path::LocalPath& dst);
  // Moves the item at dst back to src on disk, never over another item.
  void undoRename(const path::LocalPath& src, const path::LocalPath& dst);

  Parts parts_;
  std::shared_ptr<treesync::Provider> sync_;
  std::atomic<bool> initialSyncDone_{false};  // written by the main task
  std::atomic<bool> checking_{false};         // written by the main task
  syncx::Map<DownloadSignature, downloadEntry> inProgressDownloads_;
  std::atomic<std::uint64_t> nextDownloadId_{1};
  movedBack movedBack_;
};

}  // namespace user
