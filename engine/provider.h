// The decision engine: compares one folder at a time between the local side, the remote side
// and the committed state, and emits a Decision for every path that needs work.
//
// Both sides are read through LocalFS and RemoteFS, which list the children of a folder. The
// engine keeps no state between calls: every check reads both sides afresh, so a Provider is
// read-only after NewProvider and any number of threads may call it at once. Each call runs
// entirely on the calling thread: sub-folders are checked by recursion, one folder's lists per
// level of nesting. Whether the sources and the callback tolerate concurrent calls is up to
// them. Deep trees need a deep stack; see engine/stack_thread.h.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/decision.h"
#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"

namespace treesync {

// The local side. GetChildren lists the direct children of the folder at relativePath, each
// with its full path; a folder the source does not know may give an empty list.
//
// GetChildrenMatching(folder, path) gives the entries of GetChildren(folder) whose path is
// path: none or one. Re-checking one decision needs only that entry; a source that can find it
// without listing the whole folder overrides this, with the same result.
//
// GetEachChildMatching(folder, paths) gives, for each of paths in turn, what
// GetChildrenMatching(folder, path) gives: re-checking many decisions of one folder reads them
// together. A source that can read them in one go (one lock, one pass over the folder)
// overrides this, with the same results; one path's error is that path's alone.
class LocalFS {
 public:
  virtual ~LocalFS() = default;
  virtual errorx::Result<LocalItems> GetChildren(const std::string& relativePath) = 0;
  virtual errorx::Result<LocalItems> GetChildrenMatching(const std::string& folder,
                                                         const std::string& path) {
    auto items = GetChildren(folder);
    if (items) std::erase_if(*items, [&](const LocalItem& i) { return i.RelativePath != path; });
    return items;
  }
  virtual std::vector<errorx::Result<LocalItems>> GetEachChildMatching(
      const std::string& folder, std::span<const std::string> paths) {
    std::vector<errorx::Result<LocalItems>> out;
    out.reserve(paths.size());
    for (const std::string& p : paths) out.push_back(GetChildrenMatching(folder, p));
    return out;
  }
};

// The remote side, likewise.
class RemoteFS {
 public:
  virtual ~RemoteFS() = default;
  virtual errorx::Result<RemoteItems> GetChildren(const std::string& relativePath) = 0;
  virtual errorx::Result<RemoteItems> GetChildrenMatching(const std::string& folder,
                                                          const std::string& path) {
    auto items = GetChildren(folder);
    if (items) std::erase_if(*items, [&](const RemoteItem& i) { return i.RelativePath != path; });
    return items;
  }
  virtual std::vector<errorx::Result<RemoteItems>> GetEachChildMatching(
      const std::string& folder, std::span<const std::string> paths) {
    std::vector<errorx::Result<RemoteItems>> out;
    out.reserve(paths.size());
    for (const std::string& p : paths) out.push_back(GetChildrenMatching(folder, p));
    return out;
  }
};

// How the rest of the system drives the engine.
//
// Errors of the sources and of the callback come back unchanged; an ended context is noticed
// at the start of each folder check and its Err() is returned. Decisions passed to the
// callback before an error stay passed.
class Provider {
 public:
  virtual ~Provider() = default;

  // Checks the folder at path (recursing where the rules walk into sub-folders) and passes
  // every decision to the provider's callback.
  virtual errorx::Error CheckChanges(const contextx::Sync& ctx, const std::string& path) = 0;

  // Re-checks an earlier decision against the current state of both sides: true when the
  // engine would make the same decision again (same path, flag, valid etag and kind; the Why
  // is not compared). Nothing reaches the provider's callback.
  virtual errorx::Result<bool> CheckDecision(const contextx::Sync& ctx,
                                             const Decision& decision) = 0;
  // CheckDecision of each decision, one result per decision in the same order. Each decision is
  // checked on its own, exactly as CheckDecision checks it; a provider may read the sides for
  // the decisions of one folder together (one read of each side per folder, taken before any
  // of them is checked). One decision's error is that decision's alone.
  virtual std::vector<errorx::Result<bool>> CheckDecisions(const contextx::Sync& ctx,
                                                           std::span<const Decision> decisions) {
    std::vector<errorx::Result<bool>> out;
    out.reserve(decisions.size());
    for (const Decision& d : decisions) out.push_back(CheckDecision(ctx, d));
    return out;
  }

  // CheckChanges of the root "/".
  virtual errorx::Error DoInitialSync(const contextx::Sync& ctx) = 0;
};

// A provider over the two sides. takeDecision receives the decisions of CheckChanges and
// DoInitialSync. remoteFSDeleteNonEmptyFolder / localFSDeleteNonEmptyFolder say that the side
// deletes a folder together with its content, so a whole-folder deletion needs no deletions
// of the children first. The provider shares ownership of both sources.
std::unique_ptr<Provider> NewProvider(std::shared_ptr<LocalFS> local,
                                      std::shared_ptr<RemoteFS> remote,
                                      DecisionCallback takeDecision,
                                      bool remoteFSDeleteNonEmptyFolder,
                                      bool localFSDeleteNonEmptyFolder);

}  // namespace treesync
