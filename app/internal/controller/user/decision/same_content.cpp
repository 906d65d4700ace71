// A conflict whose two sides hold the same bytes: the local file is what the server already
// has, so it is taken over as committed instead of being set aside as a conflict copy.
//
// This is how an interrupted upload ends: the server stored the file, and the client was
// stopped (killed, or the machine lost power) before it recorded the new etag. On the next
// start the local file is uncommitted and the server has a file at the same path, which the
// engine reports as both sides changed. A copy would duplicate the file on the device and,
// once the user deletes or edits one of the two, on the server too. An interrupted download
// ends the same way: its placeholder was made, its record was not.

#include <array>
#include <cstddef>
#include <span>

#include "app/internal/api/md5.h"
#include "app/internal/controller/user/decision/internal.h"
#include "x/dirx/dirx.h"

namespace decision {

namespace {

// The MD5 of the file's content as 32 lower-case hexadecimal characters: the etag that an
// upload of it gets.
errorx::Result<std::string> contentEtag(const std::string& path) {
  auto file = api::OpenFile(path);
  if (!file) return errorx::Fail(file.error());
  api::Md5 md5;
  std::array<std::byte, 1 << 16> buf;
  for (;;) {
    auto n = (*file)->Read(buf);
    if (!n) return errorx::Fail(n.error());
    if (*n == 0) break;
    md5.Update(std::span<const std::byte>(buf.data(), *n));
  }
  return md5.Hex();
}

}  // namespace

bool handle::holdsServerContent(const path::RemotePath& r) const {
  auto remote = o_.rfs->GetChild(r);
  if (!remote || remote->Type != api::kTypeFile || !remote->Etag || remote->Etag->empty()) {
    return false;
  }
  const path::LocalPath l = r.ToLocalPath();
  auto st = dirx::Stat(l.String());
  if (!st || st->Dir || st->Size != remote->Size.value_or(0)) return false;
  if (auto h = cfapi::OpenFileForCfGetPlaceholderInfo(l.String()); h) {
    if (auto ph = cfapi::CfGetPlaceholderInfo(h->Get()); ph) {
      // A placeholder that this client made for the server's file at r (its identity is r) and
      // that nothing has changed since (in sync) holds none of its data yet: reading it brings
      // the server's bytes. This is how a download ends whose record was never written.
      const std::string identity(ph->FileIdentity.begin(), ph->FileIdentity.end());
      if (ph->OnDiskDataSize == 0 && ph->InSyncState == cfapi::CfInSyncStateInSync &&
          identity == r.String()) {
        return true;
      }
      // Otherwise only data that is on disk is compared: reading a range that is not would ask
      // this client to fetch it from the server, which proves nothing.
      if (ph->OnDiskDataSize < 0 || static_cast<std::uint64_t>(ph->OnDiskDataSize) < st->Size) {
        return false;
      }
    }
  }
  auto etag = contentEtag(l.String());
  return etag && *etag == *remote->Etag;
}

errorx::Error handle::takeOverServerContent(const path::RemotePath& r) const {
  auto remote = o_.rfs->GetChild(r);
  if (!remote) return remote.error();
  const path::LocalPath l = r.ToLocalPath();
  if (auto err = convertToPlaceholder(r, false)) return err;
  auto upd = o_.udb->UpdateFileSystemItem(
      r.String(), idb::FileSystemItemUpdate{.Etag = remote->Etag.value_or(""),
                                            .Commited = treesync::CommitedFlag::CommitedYes});
  if (!upd) return upd.error();
  if (auto err = markInSync(l, false)) {
    logx::Error("Error marking item in sync", logx::String("user", o_.sub),
                logx::String("relative_path", r.String()), logx::Err(err));
  }
  setStatus(l, r, shell::StatusNone);
  logx::Info("Same content on both sides, no conflict", logx::String("user", o_.sub),
             logx::String("relative_path", r.String()));
  return {};
}

}  // namespace decision
