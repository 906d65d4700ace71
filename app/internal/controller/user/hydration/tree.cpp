// IsTreeHydrated: whether every file of a tree is wholly on disk, checked by up to 40 tasks.
#include <utility>
#include <vector>

#include "app/internal/controller/user/hydration/internal.h"
#include "x/dirx/dirx.h"
#include "x/logx/logx.h"

namespace hydration {
namespace {

// Up to 40 walk callbacks may check items at once.
constexpr std::size_t kItemTasks = 40;
constexpr std::size_t kQueueCapacity = 100000;

}  // namespace

// Compares the placeholder's on-disk data size with the file's size from Stat: 4096 bytes on disk
// of a 4096-byte file is hydrated, while 1024 of 4096 is not. A file the cloud API reports as not
// a cloud file counts as hydrated.
errorx::Result<bool> isFileHydrated(const std::string& localPath) {
  auto file = cfapi::OpenFileForCfGetPlaceholderInfo(localPath);
  if (!file) return errorx::Fail(file.error());
  auto info = dirx::Stat(localPath);
  if (!info) return errorx::Fail(info.error());
  auto ph = cfapi::CfGetPlaceholderInfo(file->Get());
  // Closed before the placeholder result is examined, so both the error path and the success path
  // run with the handle already closed.
  file->Close();
  if (!ph) {
    if (cfapi::ErrNotACloudFile.Is(ph.error())) return true;
    return errorx::Fail(ph.error());
  }
  // A negative on-disk size is rejected before the unsigned cast, so it reads as not hydrated.
  return ph->OnDiskDataSize >= 0 && static_cast<std::uint64_t>(ph->OnDiskDataSize) == info->Size;
}

// Walks the remote tree from p and checks each node with checkItem. An empty result means every
// file the walk reached is wholly on disk, and ErrTreeNotHydrated in the result means one was not.
errorx::Error handle::IsTreeHydrated(const path::RemotePath& p) {
  logx::Debug("Walking", logx::String("user", o_.sub), logx::String("relative_path", p.String()));
  auto [ctx, stop] = o_.ctx.WithCancel();
  const errorx::Error err = walkx::Walk(
      ctx, p.String(),
      [this](const contextx::Sync& itemCtx, const std::string& node) {
        return checkItem(itemCtx, o_.pathx->NewRemotePath(node));
      },
      walkx::Options{.tasks = kItemTasks, .capacity = kQueueCapacity});
  // Cancels the derived context once the walk has returned.
  stop();
  if (!err) {
    logx::Debug("Walking done", logx::String("user", o_.sub),
                logx::String("relative_path", p.String()));
  }
  return err;
}

// A node that no longer exists yields an empty Visit. A file is checked directly. A folder's files
// are checked in place, and its subfolders are returned in next for the walk to visit.
walkx::Visit handle::checkItem(const contextx::Sync& ctx, const path::RemotePath& p) {
  const std::string& rel = p.String();
  const path::LocalPath local = p.ToLocalPath();
  logx::Debug("Walking", logx::String("user", o_.sub), logx::String("relative_path", rel));

  auto info = dirx::Stat(local.String());
  if (!info) {
    if (notExist(info.error())) return {};
    return {.err = info.error()};
  }
  if (!info->Dir) {
    auto hydrated = isFileHydrated(local.String());
    if (!hydrated) return {.err = hydrated.error()};
    return {.err = *hydrated ? errorx::Error{} : ErrTreeNotHydrated};
  }

  // Checked before the folder is opened and listed, so a cancelled walk skips that work.
  if (auto err = ctx.Err()) return {.err = err};
  logx::Debug("Finding children of folder", logx::String("user", o_.sub),
              logx::String("relative_path", rel), logx::String("os_path", local.String()));
  auto dir = dirx::Dir::Open(local.String());
  if (!dir) {
    if (notExist(dir.error())) return {};
    return {.err = dir.error()};
  }
  auto names = dir->Names();
  if (!names) {
    if (notExist(names.error())) return {};
    return {.err = names.error()};
  }

  logx::Debug("Checking fs items are still valid", logx::String("user", o_.sub),
              logx::String("relative_path", rel), logx::String("os_path", local.String()));
  struct entry {
    std::string name;
    bool dir = false;
  };
  std::vector<entry> kept;
  kept.reserve(names->size());
  // Going from last to first puts the subfolders into next in the reverse of the listing's order.
  for (auto it = names->rbegin(); it != names->rend(); ++it) {
    if (auto err = ctx.Err()) return {.err = err};
    auto child = dir->StatChild(*it);
    if (!child) {
      // A child that fails to stat for any reason other than being gone is logged and skipped, and
      // the rest of the folder is still checked.
      if (!notExist(child.error())) {
        logx::Error("Error stating file", logx::String("user", o_.sub),
                    logx::String("relative_path", p.Join({*it}).String()),
                    logx::Err(child.error()));
      }
      continue;
    }
    kept.push_back(entry{.name = *it, .dir = child->Dir});
  }

  walkx::Visit v;
  // The first file that is not hydrated ends the visit with ErrTreeNotHydrated, and the subfolders
  // gathered so far are dropped.
  for (const entry& e : kept) {
    const path::LocalPath childLocal = local.Join({e.name});
    if (e.dir) {
      v.next.push_back(p.Join({e.name}).String());
      continue;
    }
    auto hydrated = isFileHydrated(childLocal.String());
    if (!hydrated) {
      // A file that vanished since the listing holds nothing to hydrate.
      if (notExist(hydrated.error())) continue;
      return {.err = hydrated.error()};
    }
    if (!*hydrated) return {.err = ErrTreeNotHydrated};
  }
  return v;
}

}  // namespace hydration
