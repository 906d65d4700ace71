// The hydration record, shared by the package's source files.
#pragma once

#include "app/internal/controller/user/hydration/hydration.h"
#include "x/walkx/walkx.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace hydration {

class handle final : public Handle {
 public:
  explicit handle(Options o) : o_(std::move(o)) {}

  bool CheckHydration(const path::RemotePath& p) override;
  bool CheckHydrationInRun(const path::RemotePath& p, FolderCache& folder) override;
  errorx::Error IsTreeHydrated(const path::RemotePath& p) override;

 private:
  bool hydrate(const path::RemotePath& p, const path::LocalPath& local,
               const cfapi::CfPlaceholderStandardInfo& ph, std::uint64_t size);
  bool dehydrate(const path::RemotePath& p, const path::LocalPath& local,
                 const cfapi::CfPlaceholderStandardInfo& ph);
  bool markInSync(const path::RemotePath& p, const path::LocalPath& local);
  // Opens the item at local for reading its states: through its folder, kept open in `folder`
  // for the next item of the same folder, or by its path where the folder cannot be opened.
  static errorx::Result<cfapi::FileHandle> openForCheck(const path::LocalPath& local,
                                                        FolderCache& folder);
  // One node of IsTreeHydrated: a file's answer, or a folder's sub-folders.
  walkx::Visit checkItem(const contextx::Sync& ctx, const path::RemotePath& p);

  Options o_;
};

// Whether the file at localPath is wholly on disk; an ordinary file counts as on disk.
errorx::Result<bool> isFileHydrated(const std::string& localPath);

// True for the "no such file or folder" failures of the cloud files layer and of listings.
bool notExist(const errorx::Error& err);

}  // namespace hydration
