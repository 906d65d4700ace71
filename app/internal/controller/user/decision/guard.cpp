// The check that stands before every removal or replacement of local data. The engine decides
// on what the item database says, and the database hears of the user's changes only seconds
// after they happened; so what is on disk is compared with the committed record right before
// it goes, and anything the database does not know as it is stays.

#include "app/internal/controller/user/decision/handle.h"
#include "app/internal/db/model/model.h"
#include "x/dirx/dirx.h"

namespace decision {

namespace {

errorx::Error changed(const path::RemotePath& r, std::string_view why) {
  return errorx::WrapAs(ErrLocalItemChanged, errorx::New(r.String() + " " + std::string(why)));
}

// Compares the item at r (local path l, described by info) and, for a folder, everything below
// it with the database.
errorx::Error compareWithDatabase(const Options& o, const path::RemotePath& r,
                                  const path::LocalPath& l, const dirx::Info& info) {
  // The client writes desktop.ini itself and writes it again whenever it is missing.
  if (o.pathx->IgnoreDecisionActionPath(r)) return {};
  auto rec = o.udb->GetFileSystemItem(r.String());
  if (!rec) {
    if (errorx::Is(rec.error(), idb::ErrFsItemNotFound)) return changed(r, "is not recorded");
    return rec.error();
  }
  if (rec->Commited != treesync::CommitedFlag::CommitedYes) {
    return changed(r, "has changes not yet sent");
  }
  if (rec->Dir != info.Dir) return changed(r, "changed between file and folder");
  if (!info.Dir) {
    if (rec->Size != info.Size ||
        !rec->IsSameModifiedAt(model::Timestamp::FromTimePoint(info.ModTime))) {
      return changed(r, "was modified");
    }
    return {};
  }
  auto dir = dirx::Dir::Open(l.String());
  if (!dir) return dir.error();
  auto names = dir->Names();
  if (!names) return names.error();
  for (const auto& name : *names) {
    auto childInfo = dir->StatChild(name);
    if (!childInfo) {
      // Gone meanwhile: nothing of it can be lost.
      if (errorx::Is(childInfo.error(), dirx::ErrNotExist)) continue;
      return childInfo.error();
    }
    if (auto err = compareWithDatabase(o, r.Join({name}), l.Join({name}), *childInfo)) return err;
  }
  return {};
}

}  // namespace

errorx::Error handle::checkLocalUnchanged(const path::RemotePath& r) const {
  const path::LocalPath l = r.ToLocalPath();
  auto info = dirx::Stat(l.String());
  if (!info) {
    if (errorx::Is(info.error(), dirx::ErrNotExist)) return {};
    return info.error();
  }
  return compareWithDatabase(o_, r, l, *info);
}

}  // namespace decision
