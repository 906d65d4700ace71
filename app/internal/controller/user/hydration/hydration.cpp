// CheckHydration: one item brought in line with its pin state.
#include <optional>
#include <utility>

#include "app/internal/controller/user/hydration/internal.h"
#include "x/dirx/dirx.h"
#include "x/logx/logx.h"

namespace hydration {

const errorx::Error ErrTreeNotHydrated = errorx::Sentinel("The tree is not fully hydrated");

namespace {

constexpr std::uint32_t kOplockFlags =
    cfapi::CfOpenFileFlagExclusive | cfapi::CfOpenFileFlagWriteAccess;

}  // namespace

bool notExist(const errorx::Error& err) {
  return cfapi::ErrFileNotFound.Is(err) || cfapi::ErrPathNotFound.Is(err) ||
         errorx::Is(err, dirx::ErrNotExist);
}

struct FolderCache::State {
  std::string folder;                         // the local path of the folder below
  std::optional<cfapi::FolderStates> states;  // none when it could not be opened
};

FolderCache::FolderCache() = default;
FolderCache::FolderCache(FolderCache&&) noexcept = default;
FolderCache& FolderCache::operator=(FolderCache&&) noexcept = default;
FolderCache::~FolderCache() = default;

std::shared_ptr<Handle> New(Options options) {
  return std::make_shared<handle>(std::move(options));
}

errorx::Result<cfapi::FileHandle> handle::openForCheck(const path::LocalPath& local,
                                                       FolderCache& folder) {
  const std::string dir = local.Dir().String();
  if (!folder.s_ || folder.s_->folder != dir) {
    folder.s_ = std::make_unique<FolderCache::State>();
    folder.s_->folder = dir;
    if (auto opened = cfapi::FolderStates::Open(dir)) folder.s_->states.emplace(std::move(*opened));
  }
  // A folder that cannot be opened leaves the item to its own open, which tells why it cannot
  // be checked.
  if (!folder.s_->states) return cfapi::OpenFileForCfGetPlaceholderInfo(local.String());
  return folder.s_->states->OpenEntry(local.Base());
}

bool handle::CheckHydration(const path::RemotePath& p) {
  FolderCache once;
  return CheckHydrationInRun(p, once);
}

bool handle::CheckHydrationInRun(const path::RemotePath& p, FolderCache& folder) {
  // Nothing in the trash is kept on the device or synchronised.
  if (o_.pathx->InTrash(p)) return true;
  const path::LocalPath local = p.ToLocalPath();
  const std::string& rel = p.String();

  auto file = openForCheck(local, folder);
  if (!file) {
    if (!notExist(file.error())) {
      logx::Warn("Error opening file", logx::String("relative_path", rel),
                 logx::String("user", o_.sub), logx::Err(file.error()));
    }
    return false;
  }
  // Read through the handle: the item is not looked up by its path again.
  auto size = cfapi::FileSize(file->Get());
  if (!size) {
    file->Close();
    logx::Warn("Error getting file info", logx::String("relative_path", rel),
               logx::String("user", o_.sub), logx::Err(size.error()));
    return false;
  }
  auto ph = cfapi::CfGetPlaceholderInfo(file->Get());
  file->Close();
  if (!ph) {
    // An ordinary file holds its data; there is nothing to bring in line.
    if (cfapi::ErrNotACloudFile.Is(ph.error())) return true;
    logx::Warn("Error getting placeholderinfo", logx::String("relative_path", rel),
               logx::String("user", o_.sub), logx::Err(ph.error()));
    return false;
  }

  bool settled = false;
  if (o_.pathx->IgnoreDecisionActionPath(p)) {
    settled = true;
  } else if (ph->PinState == cfapi::CfPinStatePinned) {
    settled = hydrate(p, local, *ph, *size);
  } else if (ph->PinState == cfapi::CfPinStateUnpinned) {
    settled = dehydrate(p, local, *ph);
  }
  if (settled && ph->InSyncState != cfapi::CfInSyncStateInSync) settled = markInSync(p, local);
  return settled;
}

bool handle::hydrate(const path::RemotePath& p, const path::LocalPath& local,
                     const cfapi::CfPlaceholderStandardInfo& ph, std::uint64_t size) {
  if (ph.OnDiskDataSize >= 0 && static_cast<std::uint64_t>(ph.OnDiskDataSize) == size) return true;
  const std::string& rel = p.String();
  auto h = cfapi::CfOpenFileWithOplock(local.String(), kOplockFlags);
  if (!h) {
    logx::Warn("Error opening file", logx::String("relative_path", rel),
               logx::String("user", o_.sub), logx::Err(h.error()));
    return false;
  }
  // Synchronous: returns once the fetch-data callback has delivered the whole file.
  auto hydrated = cfapi::CfHydratePlaceholder(h->Get(), 0, -1, 0, false);
  h->Close();
  // A hydration cancelled by the system or by the user is not retried from here: the next
  // access or pin asks again.
  if (!hydrated && !cfapi::ErrCloudRequestCanceled.Is(hydrated.error())) {
    logx::Warn("Error hydrating", logx::String("relative_path", rel), logx::String("user", o_.sub),
               logx::Err(hydrated.error()));
    return false;
  }
  if (auto err = o_.shell->UpdateOsUiStatus(local, shell::StatusNone)) {
    logx::Warn("Error setting item metadata", logx::String("relative_path", rel),
               logx::String("user", o_.sub), logx::Err(err));
  }
  return true;
}

bool handle::dehydrate(const path::RemotePath& p, const path::LocalPath& local,
                       const cfapi::CfPlaceholderStandardInfo& ph) {
  if (ph.OnDiskDataSize == 0) return true;
  const std::string& rel = p.String();
  auto h = cfapi::CfOpenFileWithOplock(local.String(), kOplockFlags);
  if (!h) {
    logx::Warn("Error opening file", logx::String("relative_path", rel),
               logx::String("user", o_.sub), logx::Err(h.error()));
    return false;
  }
  auto dehydrated = cfapi::CfDehydratePlaceholder(h->Get(), 0, -1, 0, false);
  h->Close();
  if (!dehydrated) {
    logx::Warn("Error dehhydrating", logx::String("relative_path", rel),
               logx::String("user", o_.sub), logx::Err(dehydrated.error()));
    return false;
  }
  return true;
}

bool handle::markInSync(const path::RemotePath& p, const path::LocalPath& local) {
  const std::string& rel = p.String();
  auto file = cfapi::OpenFileForCfGetPlaceholderInfo(local.String());
  if (!file) {
    logx::Warn("Error opening file for set insync", logx::String("relative_path", rel),
               logx::String("user", o_.sub), logx::Err(file.error()));
    return false;
  }
  if (auto err = cfapi::CfSetInSyncState(file->Get(), cfapi::CfInSyncStateInSync, 0)) {
    logx::Warn("Error setting insync", logx::String("relative_path", rel),
               logx::String("user", o_.sub), logx::Err(err));
    return false;
  }
  return true;
}

}  // namespace hydration
