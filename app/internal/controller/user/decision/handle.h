// The decision stage's record and its operations, for the package's own files and tests.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/controller/user/decision/decision.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace decision {

class handle final : public Handle {
 public:
  explicit handle(Options o) : o_(std::move(o)) {}

  void HandleDecision(const contextx::Sync& ctx, const treesync::Decision& d) override;
  void HandleDecisionNotUpload(const contextx::Sync& ctx, const DecisionItem& item) override;
  // The downloads of new files in one folder, taken from the decision queue together: one
  // attempt at each, with one call to the placeholder layer and one database transaction for
  // the files that are new on both sides.
  void handleDownloadBatch(const contextx::Sync& ctx, const DecisionItem& first,
                           const std::vector<DecisionItem>& siblings);
  void HandleDecisionUploadLocal(const contextx::Sync& ctx, const DecisionItem& item) override;
  errorx::Error CreatePlaceholder(const path::RemotePath& parent,
                                  const api::FolderChild& child) override {
    return createPlaceholder(parent, child);
  }

  // ---- Placeholders ----
  cfapi::CfFsMetadata folderChildToCfFSMetadata(const path::RemotePath& parent,
                                                const api::FolderChild& child) const;
  [[nodiscard]] errorx::Error createPlaceholder(const path::RemotePath& parent,
                                                const api::FolderChild& child) const;
  // Makes the placeholders of children in the local folder of parent with one call to the
  // placeholder layer; one error per child, in order ("no error" for each one made). A child
  // that cannot be made fails alone. With taken, each child is also told whether the layer
  // refused it because something already stands under its name.
  [[nodiscard]] std::vector<errorx::Error> createPlaceholders(
      const path::RemotePath& parent, std::span<const api::FolderChild> children,
      std::vector<bool>* taken = nullptr) const;
  // What follows the making of one placeholder: its pin state, and an empty file's content.
  [[nodiscard]] errorx::Error finishPlaceholder(const path::RemotePath& parent,
                                                const api::FolderChild& child) const;
  // The pin state a new placeholder gets: "/home" follows the user's option, all else inherits.
  cfapi::CfPinState newPinState(const path::RemotePath& item) const;
  errorx::Result<cfapi::CfPinState> getParentPinState(const path::RemotePath& folder) const;
  [[nodiscard]] errorx::Error convertToPlaceholder(const path::RemotePath& item, bool isDir) const;
  [[nodiscard]] errorx::Error markInSync(const path::LocalPath& local, bool isDir) const;
  // The remote record of a file whose placeholder now stands at item, or none when the server
  // has a folder there and a local folder already exists.
  errorx::Result<std::optional<api::FolderChild>> handleCreateOrUpdateLocalPlaceholder(
      const contextx::Sync& ctx, const path::RemotePath& item) const;

  // No error when nothing exists at r on disk, or when what exists is exactly what the item
  // database records as committed there; otherwise ErrLocalItemChanged (wrapped).
  [[nodiscard]] errorx::Error checkLocalUnchanged(const path::RemotePath& r) const;

  // ---- Dispatch ----
  void addToUploadQueue(const contextx::Sync& ctx, const DecisionItem& item) const;
  void addToLocalDecisionQueue(const contextx::Sync& ctx, const DecisionItem& item) const;
  [[nodiscard]] errorx::Error checkParentWritePermission(const path::RemotePath& r) const;

  // ---- Handlers ----
  [[nodiscard]] errorx::Error handleDecisionConflict(const contextx::Sync& ctx,
                                                     const path::RemotePath& r) const;
  [[nodiscard]] errorx::Error handleDecisionCreateDirLocal(const contextx::Sync& ctx,
                                                           const path::RemotePath& r) const;
  [[nodiscard]] errorx::Error handleDecisionCreateDirRemote(const contextx::Sync& ctx,
                                                            const path::RemotePath& r) const;
  [[nodiscard]] errorx::Error handleDecisionDownloadRemote(const contextx::Sync& ctx,
                                                           const path::RemotePath& r) const;
  [[nodiscard]] errorx::Error handleDecisionDeleteLocal(const contextx::Sync& ctx,
                                                        const path::RemotePath& r) const;
  [[nodiscard]] errorx::Error handleDecisionDeleteRemote(const contextx::Sync& ctx,
                                                         const path::RemotePath& r) const;
  [[nodiscard]] errorx::Error handleDecisionDeleteLocalAndCreateDirLocal(
      const contextx::Sync& ctx, const path::RemotePath& r) const;
  [[nodiscard]] errorx::Error handleDecisionDeleteLocalAndDownloadRemote(
      const contextx::Sync& ctx, const path::RemotePath& r) const;

  // Whether the local file at r holds exactly the content of the server's file at r: wholly on
  // disk with the server's etag as its MD5, or an unchanged placeholder of that file without
  // any data yet. False whenever that cannot be established.
  bool holdsServerContent(const path::RemotePath& r) const;
  // Records the local file at r as the committed copy of the server's file there: a placeholder
  // in sync, with the server's etag.
  [[nodiscard]] errorx::Error takeOverServerContent(const path::RemotePath& r) const;

  // ---- Uploads ----
  [[nodiscard]] errorx::Error upload(const contextx::Sync& ctx, const path::RemotePath& r) const;

  const Options& opts() const { return o_; }

 private:
  // The engine's re-check of an attempt: true when the decision still holds. Otherwise the
  // item is put back (the check failed) or the decision dropped (it no longer holds).
  bool finishRecheck(const contextx::Sync& c, const DecisionItem& item, bool upload) const;
  // finishRecheck with the re-check's result already at hand (checked together with others).
  bool settleRecheck(const contextx::Sync& c, const DecisionItem& item, bool upload,
                     const errorx::Result<bool>& holds) const;
  // Queues the folder that holds d for a check, after d was dropped as no longer holding.
  void recheckFolderOf(const contextx::Sync& c, const treesync::Decision& d) const;
  // True when the server may be changed at r. Otherwise the decision is dropped (a refusal) or
  // the item put back (the parent's record was not at hand).
  bool passPermission(const contextx::Sync& c, const DecisionItem& item, const path::RemotePath& r,
                      bool upload) const;
  void requeue(const contextx::Sync& c, const DecisionItem& item, bool upload) const;
  // The debug line that opens the attempt at a decision other than an upload.
  void logHandlingNotUpload(const treesync::Decision& d) const;
  // The siblings of a new file's download that wait on the decision queue and are due, taken
  // off it to be carried out with it; empty when item is not such a download.
  std::vector<DecisionItem> takeSiblingDownloads(const DecisionItem& item) const;
  // An attempt from the handler on: the handler of d's flag, then the decision cleared, or the
  // failure logged and the item put back.
  void runAndFinish(const contextx::Sync& c, const DecisionItem& item,
                    const path::RemotePath& r) const;
  void failAttempt(const contextx::Sync& c, const DecisionItem& item, const path::RemotePath& r,
                   const errorx::Error& err) const;
  void markSucceed(const contextx::Sync& c, const treesync::Decision& d) const;
  // markSucceed's report of the tree's answer err, for a decision cleared with others.
  void reportSucceed(const treesync::Decision& d, const errorx::Error& err) const;
  [[nodiscard]] errorx::Error runHandler(const contextx::Sync& ctx, treesync::DecisionFlag flag,
                                         const path::RemotePath& r) const;
  void setStatus(const path::LocalPath& l, const path::RemotePath& r, shell::osUIStatus status,
                 std::optional<std::uint64_t> done = std::nullopt,
                 std::optional<std::uint64_t> total = std::nullopt, bool withError = true) const;

  const Options o_;
};

// The conflict copy's path for the local item at local, whose last element is base: the
// extension of base (from its last ".", empty without one) stays at the end, and
// " (Local Conflict)" goes before it; with counter > 1, " (<counter>)" follows the marker.
std::string conflictName(std::string_view local, std::string_view base, int counter);

}  // namespace decision
