// Placeholders of the sync root: made for remote items, converted from local ones after an
// upload, marked in sync.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "app/internal/controller/user/decision/handle.h"
#include "x/dirx/dirx.h"
#include "x/logx/logx.h"
#include "x/windowsx/fileattr/fileattr.h"

namespace decision {

namespace {

// A server time as the placeholder's time. The system clock counts nanoseconds, which reach only
// from 1677 to 2262; times outside are held at the ends instead of wrapping around.
cfapi::TimePoint toTimePoint(api::Time t) {
  using std::chrono::system_clock;
  const auto ms = t.time_since_epoch();
  constexpr auto kMax =
      std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::duration::max());
  constexpr auto kMin =
      std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::duration::min());
  if (ms >= kMax) return system_clock::time_point::max();
  if (ms <= kMin) return system_clock::time_point::min();
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(ms));
}

cfapi::Bytes identityOf(const std::string& remotePath) {
  return cfapi::Bytes(remotePath.begin(), remotePath.end());
}

std::uint32_t openFlags(bool isDir) {
  return isDir ? cfapi::CfOpenFileFlagWriteAccess
               : cfapi::CfOpenFileFlagExclusive | cfapi::CfOpenFileFlagWriteAccess;
}

}  // namespace

cfapi::CfFsMetadata handle::folderChildToCfFSMetadata(const path::RemotePath& parent,
                                                      const api::FolderChild& child) const {
  cfapi::CfFsMetadata m;
  m.BasicInfo.CreationTime = toTimePoint(child.CreatedAt);
  m.BasicInfo.LastAccessTime = toTimePoint(child.ModifiedAt);
  m.BasicInfo.LastWriteTime = toTimePoint(child.ModifiedAt);
  m.BasicInfo.ChangeTime = toTimePoint(child.ModifiedAt);
  const std::uint64_t size = child.Size.value_or(0);
  m.FileSize = size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(size);
  m.BasicInfo.FileAttributes = 0;
  if (child.Type != api::kTypeFile) m.BasicInfo.FileAttributes |= cfapi::FileAttributeDirectory;
  // The top-level folders cannot be renamed or deleted; Explorer shows them read-only.
  if (parent.String() == "/") m.BasicInfo.FileAttributes |= cfapi::FileAttributeReadOnly;
  return m;
}

errorx::Error handle::createPlaceholder(const path::RemotePath& parent,
                                        const api::FolderChild& child) const {
  return createPlaceholders(parent, std::span<const api::FolderChild>(&child, 1)).front();
}

std::vector<errorx::Error> handle::createPlaceholders(const path::RemotePath& parent,
                                                      std::span<const api::FolderChild> children,
                                                      std::vector<bool>* taken) const {
  const path::LocalPath p = parent.ToLocalPath();
  std::vector<errorx::Error> errs(children.size());
  if (taken) taken->assign(children.size(), false);
  cfapi::CfPlaceholderCreateInfos entries(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    const api::FolderChild& child = children[i];
    const std::string n = child.GetLocalName();
    entries[i].RelativeFileName = n;
    entries[i].FileIdentity = identityOf(parent.Join({n}).String());
    entries[i].Flags = cfapi::CfPlaceholderCreateFlagMarkInSync;
    if (child.Type != api::kTypeFile) {
      entries[i].Flags |= cfapi::CfPlaceholderCreateFlagDisableOnDemandPopulation;
    }
    entries[i].FsMetadata = folderChildToCfFSMetadata(parent, child);
    entries[i].PinState = newPinState(parent.Join({n}));
  }

  // One call makes the whole list. A call may stop at an entry that fails; that entry alone
  // fails and the call goes on with the entries after it.
  for (std::size_t from = 0; from < entries.size();) {
    cfapi::CfPlaceholderCreateInfos part(entries.begin() + static_cast<std::ptrdiff_t>(from),
                                         entries.end());
    auto res = cfapi::CfCreatePlaceholders(p.String(), part, cfapi::CfCreateFlagNone);
    const std::size_t processed = std::min<std::size_t>(res.Processed, part.size());
    bool anyRefused = false;
    for (std::size_t i = 0; i < processed; ++i) {
      if (part[i].Result == 0) continue;
      anyRefused = true;
      if (taken && static_cast<std::uint32_t>(part[i].Result) == cfapi::ErrAlreadyExists.Code()) {
        (*taken)[from + i] = true;
      }
      errs[from + i] = errorx::New("Error creating " + part[i].RelativeFileName + ": " +
                                   std::to_string(part[i].Result));
    }
    if (processed == part.size()) {
      // A failure that names no entry holds for every entry of the call.
      if (res.Err && !anyRefused) {
        for (std::size_t i = 0; i < processed; ++i) errs[from + i] = res.Err;
      }
      break;
    }
    errs[from + processed] =
        res.Err
            ? res.Err
            : errorx::New("CfCreatePlaceholders has processed " + std::to_string(res.Processed) +
                          " entries instead of " + std::to_string(part.size()));
    if (taken && cfapi::ErrAlreadyExists.Is(res.Err)) (*taken)[from + processed] = true;
    from += processed + 1;
  }

  for (std::size_t i = 0; i < children.size(); ++i) {
    if (!errs[i]) errs[i] = finishPlaceholder(parent, children[i]);
  }
  return errs;
}

errorx::Error handle::finishPlaceholder(const path::RemotePath& parent,
                                        const api::FolderChild& child) const {
  const std::string n = child.GetLocalName();
  const path::RemotePath item = parent.Join({n});
  const path::LocalPath l = parent.ToLocalPath().Join({n});
  const bool isFile = child.Type == api::kTypeFile;
  // Where the layer finishes new placeholders itself, it reports an entry made only once the
  // item stands under its name, so looking it up again would only repeat that answer; a layer
  // that leaves the rest to us is checked here before it goes on.
  if (!cfapi::kCreateFinishesPlaceholders) {
    if (auto st = dirx::Stat(l.String()); !st) {
      return errorx::Wrap("BUG: CfCreatePlaceholders did not create the item %w", st.error());
    }
  }

  logx::Warn("Setting pin state", logx::String("relative_path", item.String()),
             logx::String("user", o_.sub));
  // Where the layer finishes new placeholders itself, this one got its pin state as it was made
  // and, when it is an empty file, all its data: opening it again would change nothing. A first
  // synchronisation makes many, and each open has its cost.
  if (cfapi::kCreateFinishesPlaceholders) return {};
  const cfapi::CfPinState pin = newPinState(item);
  const auto setPin = [&](cfapi::Handle h) {
    if (auto err = cfapi::CfSetPinState(h, pin, cfapi::CfSetPinFlagNone)) {
      logx::Warn("Error setting item to pinned", logx::String("relative_path", item.String()),
                 logx::String("user", o_.sub), logx::Err(err));
    }
  };
  // An empty file needs no download: fill it now, so that opening it never waits for a fetch.
  const auto fill = [&](cfapi::Handle h) {
    if (auto r = cfapi::CfHydratePlaceholder(h, 0, 0, 0, false); !r) {
      logx::Warn("Error hydrating empty file", logx::String("relative_path", item.String()),
                 logx::String("user", o_.sub), logx::Err(r.error()));
    }
  };
  const bool emptyFile = isFile && child.Size.value_or(0) == 0;

  // An empty file takes its pin state and its fill through one exclusive open, which the fill
  // needs anyway: a first synchronisation makes many of them, and each open has its cost. When
  // that open is refused, each step opens on its own as for any other item.
  if (emptyFile) {
    if (auto h = cfapi::CfOpenFileWithOplock(l.String(), openFlags(false))) {
      setPin(h->Get());
      fill(h->Get());
      return {};
    }
  }
  if (auto h = cfapi::CfOpenFileWithOplock(l.String(), cfapi::CfOpenFileFlagWriteAccess); !h) {
    logx::Error("Error opening home", logx::String("relative_path", item.String()),
                logx::String("user", o_.sub), logx::Err(h.error()));
  } else {
    setPin(h->Get());
  }
  if (emptyFile) {
    if (auto h = cfapi::CfOpenFileWithOplock(l.String(), openFlags(false)); !h) {
      logx::Warn("Error opening file", logx::String("relative_path", item.String()),
                 logx::String("user", o_.sub), logx::Err(h.error()));
    } else {
      fill(h->Get());
    }
  }
  return {};
}

cfapi::CfPinState handle::newPinState(const path::RemotePath& item) const {
  if (item.String() != "/home") return cfapi::CfPinStateInherit;
  const bool pinned = o_.areHomeItemsPinnedByDefault ? o_.areHomeItemsPinnedByDefault() : true;
  return pinned ? cfapi::CfPinStatePinned : cfapi::CfPinStateUnpinned;
}

errorx::Result<cfapi::CfPinState> handle::getParentPinState(const path::RemotePath& folder) const {
  auto h = cfapi::OpenFileForCfGetPlaceholderInfo(folder.ToLocalPath().String());
  if (!h) {
    return errorx::Fail(errorx::Wrap(
        "could not open parent to check pin state for " + folder.String() + ": %w", h.error()));
  }
  auto info = cfapi::CfGetPlaceholderInfo(h->Get());
  if (!info) {
    return errorx::Fail(errorx::Wrap(
        "could not get pin state for parent " + folder.String() + ": %w", info.error()));
  }
  return info->PinState;
}

errorx::Error handle::convertToPlaceholder(const path::RemotePath& item, bool isDir) const {
  const path::LocalPath l = item.ToLocalPath();
  auto attrs = fileattr::Get(l.String());
  if (!attrs) return attrs.error();
  if (auto r = fileattr::Set(l.String(), *attrs & ~fileattr::kReadOnly); !r) return r.error();

  auto h = cfapi::CfOpenFileWithOplock(l.String(), openFlags(isDir));
  if (!h) return h.error();

  if (cfapi::CfGetPlaceholderInfo(h->Get())) {
    // Already a placeholder: the content is about to change on the server, so it is no longer
    // in sync; its pin state stays what the user made it.
    return cfapi::CfUpdatePlaceholders(h->Get(), nullptr, identityOf(item.String()), {},
                                       cfapi::CfUpdateFlagClearInSync);
  }

  // What the user made here stays on the device, unless its folder is unpinned. The folder's
  // state is read before anything changes: inside a new local tree the folder itself may not be
  // a placeholder yet, and the item must then stay as it is until a later attempt, after the
  // folder's own conversion, converts it and sets its pin state in one go.
  cfapi::CfPinState pin = cfapi::CfPinStatePinned;
  const path::RemotePath parent = item.Dir();
  if (parent.String() != "/") {
    auto parentPin = getParentPinState(parent);
    if (!parentPin) {
      return errorx::Wrap(
          "could not get parent pin state on convert for " + parent.String() + ": %w",
          parentPin.error());
    }
    if (*parentPin == cfapi::CfPinStateUnpinned) pin = cfapi::CfPinStateUnpinned;
  }

  std::uint32_t flags =
      isDir ? cfapi::CfConvertFlagNone : cfapi::CfConvertFlagForceConvertToCloudFile;
  if (o_.pathx->IgnoreDecisionActionPath(item)) flags |= cfapi::CfConvertFlagAlwaysFull;
  if (auto err = cfapi::CfConvertToPlaceholder(h->Get(), item.String(), flags)) return err;
  if (auto err = cfapi::CfSetPinState(h->Get(), pin, cfapi::CfSetPinFlagNone)) {
    return errorx::Wrap("could not set pin state after convert for " + item.String() + ": %w", err);
  }
  return {};
}

errorx::Error handle::markInSync(const path::LocalPath& local, bool isDir) const {
  auto h = cfapi::CfOpenFileWithOplock(local.String(), openFlags(isDir));
  if (!h) return h.error();
  return cfapi::CfSetInSyncState(h->Get(), cfapi::CfInSyncStateInSync, 0);
}

errorx::Result<std::optional<api::FolderChild>> handle::handleCreateOrUpdateLocalPlaceholder(
    const contextx::Sync& /*ctx*/, const path::RemotePath& item) const {
  auto record = o_.rfs->GetChild(item);
  if (!record) return errorx::Fail(record.error());
  const path::LocalPath l = item.ToLocalPath();
  auto st = dirx::Stat(l.String());
  if (!st && !errorx::Is(st.error(), dirx::ErrNotExist)) return errorx::Fail(st.error());
  if (st) {
    if (record->Type != api::kTypeFile) return std::optional<api::FolderChild>{};
    // The local copy is replaced by a fresh placeholder; only what the database knows as
    // committed may go, anything newer is the user's and stays.
    if (auto err = checkLocalUnchanged(item)) return errorx::Fail(err);
    std::error_code ec;
    std::filesystem::remove_all(l.String(), ec);
    if (ec) {
      return errorx::Fail(errorx::New("error removing " + l.String() + ": " + ec.message()));
    }
  }
  if (auto err = createPlaceholder(item.Dir(), *record)) return errorx::Fail(err);
  return std::optional<api::FolderChild>(std::move(*record));
}

}  // namespace decision
