#include "engine/provider.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/groups.h"
#include "x/logx/logx.h"

// The checks recurse once per level of the folder tree. Everything a folder check holds lives
// on the heap (FolderCheck); building and emitting a Decision happens in helpers kept out of
// line, so the frames that stay on the stack across the recursion are small.
#if defined(__GNUC__)
#define TREESYNC_NOINLINE __attribute__((noinline))
#else
#define TREESYNC_NOINLINE
#endif

namespace treesync {
namespace {

using contextx::Sync;
using errorx::Error;
using errorx::Result;

constexpr CommitedFlag kYes = CommitedFlag::CommitedYes;
constexpr CommitedFlag kNo = CommitedFlag::CommitedNo;

// The two results of a folder check: the folder may be removed as a whole locally / remotely.
struct Whole {
  bool local = false;
  bool remote = false;
};

// What one folder check holds while it runs.
struct FolderCheck {
  Groups groups;
  std::vector<Decision> heldLocal;   // DecisionDeleteLocal of the export pass
  std::vector<Decision> heldRemote;  // DecisionDeleteRemote of the conflict pass
};

DecisionWhy whyLocal(const LocalItem& li) {
  DecisionWhy w;
  w.LocalItemPresent = true;
  w.LocalItemDir = li.Dir;
  w.LocalItemEtag = li.Etag;
  w.LocalItemCommited = std::string(ToString(li.Commited));
  return w;
}

DecisionWhy whyRemote(const RemoteItem& ri) {
  DecisionWhy w;
  w.RemoteItemPresent = true;
  w.RemoteItemDir = ri.Dir;
  w.RemoteItemEtag = ri.Etag;
  return w;
}

DecisionWhy whyBoth(const LocalItem& li, const RemoteItem& ri) {
  DecisionWhy w = whyLocal(li);
  w.RemoteItemPresent = true;
  w.RemoteItemDir = ri.Dir;
  w.RemoteItemEtag = ri.Etag;
  return w;
}

// Decisions are built in these out-of-line helpers, so that no Decision temporary takes room
// in the frames of the passes, which stay on the stack while sub-folders are checked.
TREESYNC_NOINLINE Error emitLocal(const Sync& ctx, const DecisionCallback& cb, const LocalItem& li,
                                  DecisionFlag flag, std::string_view etag, bool isDir) {
  return cb(ctx, Decision{li.RelativePath, flag, std::string(etag), isDir, whyLocal(li)});
}

TREESYNC_NOINLINE void holdLocal(std::vector<Decision>& held, const LocalItem& li,
                                 DecisionFlag flag, std::string_view etag, bool isDir) {
  held.push_back(Decision{li.RelativePath, flag, std::string(etag), isDir, whyLocal(li)});
}

TREESYNC_NOINLINE Error emitRemote(const Sync& ctx, const DecisionCallback& cb,
                                   const RemoteItem& ri, DecisionFlag flag) {
  return cb(ctx, Decision{ri.RelativePath, flag, ri.Etag, ri.Dir, whyRemote(ri)});
}

Decision conflictDecision(const Conflict& c, DecisionFlag flag) {
  return Decision{c.li.RelativePath, flag, c.ri.Etag, c.ri.Dir, whyBoth(c.li, c.ri)};
}

TREESYNC_NOINLINE Error emitConflict(const Sync& ctx, const DecisionCallback& cb, const Conflict& c,
                                     DecisionFlag flag) {
  return cb(ctx, conflictDecision(c, flag));
}

TREESYNC_NOINLINE void holdConflict(std::vector<Decision>& held, const Conflict& c,
                                    DecisionFlag flag) {
  held.push_back(conflictDecision(c, flag));
}

TREESYNC_NOINLINE Error emitAll(const Sync& ctx, const DecisionCallback& cb,
                                std::vector<Decision>& ds) {
  for (auto& d : ds) {
    if (Error err = cb(ctx, std::move(d))) return err;
  }
  return {};
}

// A source must list only direct children of the folder asked for. Anything else would make
// the engine walk outside the folder (or loop on "." and ".."), so it is dropped and logged.
// The folder is looked at once; then only each item's name.
template <class Items>
TREESYNC_NOINLINE void dropStrays(Items& items, const std::string& folder, bool folderClean,
                                  std::string_view side) {
  std::erase_if(items, [&](const auto& item) {
    if (folderClean && isChildName(folder, item.RelativePath)) return false;
    logx::Error("Dropping listed item that does not lie directly inside its folder",
                logx::String("side", side), logx::String("folder", folder),
                logx::String("relative_path", item.RelativePath));
    return true;
  });
}

template <class Items>
void keepOnly(Items& items, std::string_view filter) {
  std::erase_if(items, [&](const auto& item) { return item.RelativePath != filter; });
}

// Both sides' entries of one path, read before its check.
struct ReadEntries {
  LocalItems local;
  RemoteItems remote;
};

class provider final : public Provider {
 public:
  provider(std::shared_ptr<LocalFS> local, std::shared_ptr<RemoteFS> remote,
           DecisionCallback takeDecision, bool remoteFSDeleteNonEmptyFolder,
           bool localFSDeleteNonEmptyFolder)
      : local_(std::move(local)),
        remote_(std::move(remote)),
        takeDecision_(std::move(takeDecision)),
        remoteFSDeleteNonEmptyFolder_(remoteFSDeleteNonEmptyFolder),
        localFSDeleteNonEmptyFolder_(localFSDeleteNonEmptyFolder) {}

  Error CheckChanges(const Sync& ctx, const std::string& path) override {
    auto r = checkChanges(ctx, path, false, false, {}, takeDecision_);
    return r ? Error{} : r.error();
  }

  Result<bool> CheckDecision(const Sync& ctx, const Decision& d) override {
    const std::string parent = parentPath(d.RelativePath);
    // A path that no listing can hold can never be decided again; checking it would also
    // turn an empty path into "no filter".
    if (!isDirectChild(parent, d.RelativePath)) return false;
    return recheck(ctx, parent, d, nullptr);
  }

  std::vector<Result<bool>> CheckDecisions(const Sync& ctx, std::span<const Decision> ds) override;

  Error DoInitialSync(const Sync& ctx) override { return CheckChanges(ctx, "/"); }

 private:
  // The check of d in its folder parent, on the entries given or (null) read now.
  Result<bool> recheck(const Sync& ctx, const std::string& parent, const Decision& d,
                       ReadEntries* given) const {
    std::optional<Decision> kept;
    const DecisionCallback recorder = [&kept, &d](const Sync&, Decision got) {
      if (got.RelativePath == d.RelativePath) kept = std::move(got);
      return Error{};
    };
    auto r = checkChanges(ctx, parent, false, false, d.RelativePath, recorder, given);
    if (!r) return errorx::Fail(r.error());
    return kept && kept->RelativePath == d.RelativePath && kept->Flag == d.Flag &&
           kept->RemoteValidEtag == d.RemoteValidEtag && kept->RemoteIsDir == d.RemoteIsDir;
  }

  // With given, the folder's lists are the entries given (a filtered check whose entries were
  // read beforehand) instead of a fresh read.
  Result<Whole> checkChanges(const Sync& ctx, const std::string& path, bool probeLocal,
                             bool probeRemote, std::string_view filter, const DecisionCallback& cb,
                             ReadEntries* given = nullptr) const;
  // Checks a sub-folder with no probe and no filter; only its error matters.
  Error checkFolder(const Sync& ctx, const std::string& path, const DecisionCallback& cb) const {
    auto r = checkChanges(ctx, path, false, false, {}, cb);
    return r ? Error{} : r.error();
  }

  // Reads both sides, drops what does not belong in the folder, applies the filter, groups.
  TREESYNC_NOINLINE Error readFolder(FolderCheck& fc, const std::string& path,
                                     std::string_view filter) const;
  // What readFolder does once both lists are read.
  TREESYNC_NOINLINE static void groupFolder(FolderCheck& fc, const std::string& path,
                                            std::string_view filter, LocalItems localItems,
                                            RemoteItems remoteItems);
  // Works out the two results and hands out the held-back deletions.
  TREESYNC_NOINLINE Result<Whole> finishFolder(const Sync& ctx, FolderCheck& fc, bool probeLocal,
                                               bool probeRemote, const DecisionCallback& cb) const;
  Error exportPass(const Sync& ctx, FolderCheck& fc, const DecisionCallback& cb) const;
  Error importPass(const Sync& ctx, FolderCheck& fc, const DecisionCallback& cb) const;
  Error conflictPass(const Sync& ctx, FolderCheck& fc, const DecisionCallback& cb) const;
  Error probeCommittedLocalFolder(const Sync& ctx, FolderCheck& fc, const LocalItem& li,
                                  const DecisionCallback& cb) const;
  Error probeLocalFolderReplacedByFile(const Sync& ctx, const Conflict& c,
                                       const DecisionCallback& cb) const;
  Error probeFolderDeletedLocally(const Sync& ctx, FolderCheck& fc, const Conflict& c,
                                  const DecisionCallback& cb) const;

  std::shared_ptr<LocalFS> local_;
  std::shared_ptr<RemoteFS> remote_;
  DecisionCallback takeDecision_;
  bool remoteFSDeleteNonEmptyFolder_;
  bool localFSDeleteNonEmptyFolder_;
};

std::vector<Result<bool>> provider::CheckDecisions(const Sync& ctx, std::span<const Decision> ds) {
  std::vector<Result<bool>> out(ds.size(), false);
  // The decisions of each folder, in their order; a path no listing can hold stays false.
  std::vector<std::string> parents;
  std::vector<std::vector<std::size_t>> members;
  for (std::size_t i = 0; i < ds.size(); ++i) {
    std::string parent = parentPath(ds[i].RelativePath);
    if (!isDirectChild(parent, ds[i].RelativePath)) continue;
    const auto at = std::find(parents.begin(), parents.end(), parent);
    if (at == parents.end()) {
      parents.push_back(std::move(parent));
      members.push_back({i});
    } else {
      members[static_cast<std::size_t>(at - parents.begin())].push_back(i);
    }
  }
  for (std::size_t f = 0; f < parents.size(); ++f) {
    const std::vector<std::size_t>& in = members[f];
    if (Error err = ctx.Err()) {
      for (std::size_t i : in) out[i] = errorx::Fail(err);
      continue;
    }
    std::vector<std::string> paths;
    paths.reserve(in.size());
    for (std::size_t i : in) paths.push_back(ds[i].RelativePath);
    auto local = local_->GetEachChildMatching(parents[f], paths);
    auto remote = remote_->GetEachChildMatching(parents[f], paths);
    for (std::size_t k = 0; k < in.size(); ++k) {
      const std::size_t i = in[k];
      if (k >= local.size() || k >= remote.size()) {
        out[i] = errorx::Fail(errorx::New("a source answered fewer entries than asked for"));
      } else if (!local[k]) {
        out[i] = errorx::Fail(local[k].error());
      } else if (!remote[k]) {
        out[i] = errorx::Fail(remote[k].error());
      } else {
        ReadEntries given{std::move(*local[k]), std::move(*remote[k])};
        out[i] = recheck(ctx, parents[f], ds[i], &given);
      }
    }
  }
  return out;
}

Result<Whole> provider::checkChanges(const Sync& ctx, const std::string& path, bool probeLocal,
                                     bool probeRemote, std::string_view filter,
                                     const DecisionCallback& cb, ReadEntries* given) const {
  if (Error err = ctx.Err()) return errorx::Fail(err);
  auto fc = std::make_unique<FolderCheck>();
  if (given) {
    groupFolder(*fc, path, filter, std::move(given->local), std::move(given->remote));
  } else if (Error err = readFolder(*fc, path, filter)) {
    return errorx::Fail(err);
  }
  if (Error err = exportPass(ctx, *fc, cb)) return errorx::Fail(err);
  if (Error err = importPass(ctx, *fc, cb)) return errorx::Fail(err);
  if (Error err = conflictPass(ctx, *fc, cb)) return errorx::Fail(err);
  return finishFolder(ctx, *fc, probeLocal, probeRemote, cb);
}

Error provider::readFolder(FolderCheck& fc, const std::string& path,
                           std::string_view filter) const {
  // A filtered check keeps one path of the folder's lists: the sources are asked for that one.
  const std::string wanted(filter);
  auto localItems =
      filter.empty() ? local_->GetChildren(path) : local_->GetChildrenMatching(path, wanted);
  if (!localItems) return localItems.error();
  auto remoteItems =
      filter.empty() ? remote_->GetChildren(path) : remote_->GetChildrenMatching(path, wanted);
  if (!remoteItems) return remoteItems.error();
  groupFolder(fc, path, filter, std::move(*localItems), std::move(*remoteItems));
  return {};
}

void provider::groupFolder(FolderCheck& fc, const std::string& path, std::string_view filter,
                           LocalItems localItems, RemoteItems remoteItems) {
  const bool folderClean = isCleanAbsolute(path);
  dropStrays(localItems, path, folderClean, "local");
  dropStrays(remoteItems, path, folderClean, "remote");
  if (!filter.empty()) {
    keepOnly(localItems, filter);
    keepOnly(remoteItems, filter);
  }
  fc.groups = classifyGroups(std::move(localItems), std::move(remoteItems));
}

Result<Whole> provider::finishFolder(const Sync& ctx, FolderCheck& fc, bool probeLocal,
                                     bool probeRemote, const DecisionCallback& cb) const {
  const Groups& g = fc.groups;
  const bool everythingGoes = fc.heldLocal.size() == g.exportList.size() && g.importList.empty() &&
                              fc.heldRemote.size() == g.conflicts.size();
  const Whole whole{probeLocal && everythingGoes, probeRemote && everythingGoes};
  // A side that deletes a folder with its content needs no deletions inside a folder that
  // goes as a whole.
  if (!(localFSDeleteNonEmptyFolder_ && whole.local)) {
    if (Error err = emitAll(ctx, cb, fc.heldLocal)) return errorx::Fail(err);
  }
  if (!(remoteFSDeleteNonEmptyFolder_ && whole.remote)) {
    if (Error err = emitAll(ctx, cb, fc.heldRemote)) return errorx::Fail(err);
  }
  return whole;
}

Error provider::exportPass(const Sync& ctx, FolderCheck& fc, const DecisionCallback& cb) const {
  for (std::uint32_t i : fc.groups.exportList) {
    const LocalItem& li = fc.groups.local[i];
    if (li.Commited == kNo) {
      if (li.Dir) {
        // A new local folder goes to the server, then everything inside it.
        if (Error err =
                emitLocal(ctx, cb, li, DecisionFlag::DecisionCreateDirRemote, li.Etag, true)) {
          return err;
        }
        if (Error err = checkFolder(ctx, li.RelativePath, cb)) return err;
      } else {
        // A new or changed local file.
        if (Error err = emitLocal(ctx, cb, li, DecisionFlag::DecisionUploadLocal, li.Etag, false)) {
          return err;
        }
      }
    } else if (li.Commited == kYes) {
      if (li.Dir) {
        // The server dropped a committed folder; what it holds locally decides.
        if (Error err = probeCommittedLocalFolder(ctx, fc, li, cb)) return err;
      } else {
        // The server dropped a committed file.
        holdLocal(fc.heldLocal, li, DecisionFlag::DecisionDeleteLocal, li.Etag, false);
      }
    } else {
      // Deleted locally and gone from the server as well; no walk into a folder.
      holdLocal(fc.heldLocal, li, DecisionFlag::DecisionDeleteLocal, li.Etag, li.Dir);
    }
  }
  return {};
}

Error provider::probeCommittedLocalFolder(const Sync& ctx, FolderCheck& fc, const LocalItem& li,
                                          const DecisionCallback& cb) const {
  std::vector<Decision> collected;
  const DecisionCallback collector = [&collected](const Sync&, Decision d) {
    collected.push_back(std::move(d));
    return Error{};
  };
  auto probe = checkChanges(ctx, li.RelativePath, true, false, {}, collector);
  if (!probe) return probe.error();
  if (probe->local) {
    holdLocal(fc.heldLocal, li, DecisionFlag::DecisionDeleteLocal, {}, true);
  } else if (Error err = emitLocal(ctx, cb, li, DecisionFlag::DecisionCreateDirRemote, {}, true)) {
    return err;
  }
  return emitAll(ctx, cb, collected);
}

Error provider::importPass(const Sync& ctx, FolderCheck& fc, const DecisionCallback& cb) const {
  for (std::uint32_t j : fc.groups.importList) {
    const RemoteItem& ri = fc.groups.remote[j];
    if (ri.Dir) {
      // A new remote folder comes down, then everything inside it.
      if (Error err = emitRemote(ctx, cb, ri, DecisionFlag::DecisionCreateDirLocal)) {
        return err;
      }
      if (Error err = checkFolder(ctx, ri.RelativePath, cb)) return err;
    } else if (!ri.Etag.empty()) {
      // A new remote file; one without an etag is not ready to be fetched.
      if (Error err = emitRemote(ctx, cb, ri, DecisionFlag::DecisionDownloadRemote)) {
        return err;
      }
    }
  }
  return {};
}

Error provider::conflictPass(const Sync& ctx, FolderCheck& fc, const DecisionCallback& cb) const {
  using enum DecisionFlag;
  for (std::size_t k = 0; k < fc.groups.conflicts.size(); ++k) {
    const Conflict c = fc.groups.conflict(k);
    const LocalItem& li = c.li;
    const RemoteItem& ri = c.ri;
    const bool sameEtag = li.Etag == ri.Etag;
    std::optional<DecisionFlag> now;  // a decision made at once
    bool walk = false;                // check the folder afterwards

    if (li.Commited == kYes) {
      if (li.Dir && ri.Dir) {
        walk = true;  // in step: only the content may have changed
      } else if (li.Dir) {
        // The server replaced a committed folder by a file.
        if (Error err = probeLocalFolderReplacedByFile(ctx, c, cb)) return err;
      } else if (!ri.Etag.empty() && !sameEtag) {
        now = DecisionDownloadRemote;  // changed on the server only
      }
    } else if (li.Commited == kNo) {
      if (li.Dir && ri.Dir) {
        now = DecisionCreateDirLocal;  // created on both sides: take it over
        walk = true;
      } else if (li.Dir || ri.Dir) {
        now = DecisionConflict;  // a new local item meets the other kind remotely
      } else {
        // A local change on the version the server still has goes up; otherwise both changed.
        now = sameEtag ? DecisionUploadLocal : DecisionConflict;
      }
    } else {
      if (li.Dir && ri.Dir) {
        // Deleted locally, still on the server: the server's content decides.
        if (Error err = probeFolderDeletedLocally(ctx, fc, c, cb)) return err;
      } else if (li.Dir) {
        if (!ri.Etag.empty()) now = DecisionDownloadRemote;  // the server's file comes back
      } else if (ri.Dir) {
        now = DecisionCreateDirLocal;  // the server's folder comes back
        walk = true;
      } else if (sameEtag) {
        holdConflict(fc.heldRemote, c, DecisionDeleteRemote);  // unchanged on the server
      } else if (!ri.Etag.empty()) {
        now = DecisionDownloadRemote;  // changed on the server: it comes back
      }
    }

    if (now) {
      if (Error err = emitConflict(ctx, cb, c, *now)) return err;
    }
    if (walk) {
      if (Error err = checkFolder(ctx, li.RelativePath, cb)) return err;
    }
  }
  return {};
}

Error provider::probeLocalFolderReplacedByFile(const Sync& ctx, const Conflict& c,
                                               const DecisionCallback& cb) const {
  // Nothing of this probe is kept: the local content goes as a whole, or the case is a
  // conflict. The discarding callback only notices an ended context.
  const DecisionCallback discard = [](const Sync& probeCtx, Decision) { return probeCtx.Err(); };
  auto probe = checkChanges(ctx, c.li.RelativePath, true, false, {}, discard);
  if (!probe) return probe.error();
  if (probe->local) {
    if (c.ri.Etag.empty()) return {};
    return emitConflict(ctx, cb, c, DecisionFlag::DecisionDeleteLocalAndDownloadRemote);
  }
  return emitConflict(ctx, cb, c, DecisionFlag::DecisionConflict);
}

Error provider::probeFolderDeletedLocally(const Sync& ctx, FolderCheck& fc, const Conflict& c,
                                          const DecisionCallback& cb) const {
  std::vector<Decision> collected;
  const DecisionCallback collector = [&collected](const Sync&, Decision d) {
    collected.push_back(std::move(d));
    return Error{};
  };
  auto probe = checkChanges(ctx, c.li.RelativePath, false, true, {}, collector);
  if (!probe) return probe.error();
  if (probe->remote) {
    if (Error err = emitAll(ctx, cb, collected)) return err;
    holdConflict(fc.heldRemote, c, DecisionFlag::DecisionDeleteRemote);
    return {};
  }
  if (Error err = emitConflict(ctx, cb, c, DecisionFlag::DecisionCreateDirLocal)) return err;
  return emitAll(ctx, cb, collected);
}

}  // namespace

std::unique_ptr<Provider> NewProvider(std::shared_ptr<LocalFS> local,
                                      std::shared_ptr<RemoteFS> remote,
                                      DecisionCallback takeDecision,
                                      bool remoteFSDeleteNonEmptyFolder,
                                      bool localFSDeleteNonEmptyFolder) {
  return std::make_unique<provider>(std::move(local), std::move(remote), std::move(takeDecision),
                                    remoteFSDeleteNonEmptyFolder, localFSDeleteNonEmptyFolder);
}

}  // namespace treesync
