// Dressing the special folders of the sync root for Explorer with a desktop.ini each.
#include "app/internal/controller/user/shell/inifile.h"
#include "app/internal/controller/user/shell/shell.h"
#include "app/internal/translation/translation.h"
#include "x/dirx/dirx.h"
#include "x/logx/logx.h"
#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/fileattr/fileattr.h"

namespace shell {
namespace {

// Icon indices written after "SHELL32.dll," in the IconResource line; "/shares" and every share
// below it share kIconShares.
constexpr int kIconHome = 1;
constexpr int kIconShares = 275;
constexpr int kIconTrash = 32;

// Registers the written ini with the cloud files layer. It opens the file exclusively with an
// oplock. If setting the in-sync state returns an error, it converts the file to a placeholder
// already marked in sync and always full. Then it sets the pin state to excluded. A failed open or
// conversion is logged and ends the call early; a failed pin is only logged.
void markIni(const std::string& sub, const path::RemotePath& iniRemote,
             const path::LocalPath& iniLocal) {
  auto h = cfapi::CfOpenFileWithOplock(
      iniLocal.String(), cfapi::CfOpenFileFlagExclusive | cfapi::CfOpenFileFlagWriteAccess);
  if (!h) {
    logx::Warn("Unable to open file", logx::String("user", sub),
               logx::String("relative_path", iniRemote.String()),
               logx::String("os_path", iniLocal.String()), logx::Err(h.error()));
    return;
  }
  // Setting the state fails only when the ini is not a placeholder yet: convert it then.
  if (cfapi::CfSetInSyncState(h->Get(), cfapi::CfInSyncStateInSync, 0)) {
    if (auto err = cfapi::CfConvertToPlaceholder(
            h->Get(), iniRemote.String(),
            cfapi::CfConvertFlagMarkInSync | cfapi::CfConvertFlagAlwaysFull)) {
      logx::Warn("Unable to convert file to placeholder", logx::String("user", sub),
                 logx::String("relative_path", iniRemote.String()),
                 logx::String("os_path", iniLocal.String()), logx::Err(err));
      return;
    }
  }
  // Reached after either a successful in-sync set or a successful conversion.
  if (auto err = cfapi::CfSetPinState(h->Get(), cfapi::CfPinStateExcluded, 0)) {
    logx::Warn("Error setting item to pinned", logx::String("relative_path", iniRemote.String()),
               logx::String("user", sub), logx::Err(err));
  }
}

// Returns false when the operation ends here (the ini could not be opened, sought or cut).
bool writeIni(const std::string& sub, const path::RemotePath& iniRemote,
              const path::LocalPath& iniLocal, std::string_view bytes) {
  // Open creates the ini hidden and system when missing, and fails while another writer holds it.
  auto f = detail::IniFile::Open(iniLocal.String());
  if (!f) {
    logx::Warn("Unable to create file", logx::String("user", sub),
               logx::String("relative_path", iniRemote.String()),
               logx::String("os_path", iniLocal.String()), logx::Err(f.error()));
    return false;
  }
  // The old text may be longer than the new one, for example a renamed share. Seeking to 0 and
  // then truncating at that position empties the file, so no tail of the old text survives.
  if (auto err = f->SeekStart()) {
    logx::Error("Unable to seek start", logx::String("user", sub),
                logx::String("relative_path", iniRemote.String()),
                logx::String("os_path", iniLocal.String()), logx::Err(err));
    return false;
  }
  if (auto err = f->Truncate()) {
    logx::Error("Unable truncate", logx::String("user", sub),
                logx::String("relative_path", iniRemote.String()),
                logx::String("os_path", iniLocal.String()), logx::Err(err));
    return false;
  }
  // A failed write is only logged: the file is still closed and marked, and true is returned, so
  // the folder is still refreshed.
  if (auto err = f->Write(bytes)) {
    logx::Warn("Unable to write file", logx::String("user", sub),
               logx::String("relative_path", iniRemote.String()),
               logx::String("os_path", iniLocal.String()), logx::Err(err));
  }
  // Must come before markIni, which reopens the path exclusively; on Windows the share-mode-0
  // handle from IniFile::Open would refuse that open.
  f->Close();
  markIni(sub, iniRemote, iniLocal);
  return true;
}

// Reports StatusNone for the folder and for its parent's local path. The parent's remote path
// serves only the log line. With handle as sh, both calls return no error.
void refreshExplorer(Shell& sh, const std::string& sub, const path::RemotePath& folder) {
  const path::LocalPath local = folder.ToLocalPath();
  if (auto err = sh.UpdateOsUiStatus(local, StatusNone)) {
    logx::Warn("Unable to create shell status", logx::String("user", sub),
               logx::String("relative_path", folder.String()), logx::Err(err));
  }
  const path::RemotePath parent = folder.Dir();
  if (auto err = sh.UpdateOsUiStatus(local.Dir(), StatusNone)) {
    logx::Warn("Unable to create shell status", logx::String("user", sub),
               logx::String("relative_path", parent.String()), logx::Err(err));
  }
}

// Writes the desktop.ini of the folder at folder (remote path) with the given text.
void createDesktopIni(Shell& sh, const std::string& sub, const path::RemotePath& folder,
                      std::string_view bytes) {
  const path::LocalPath local = folder.ToLocalPath();
  auto info = dirx::Stat(local.String());
  if (!info) {
    // A folder that does not exist locally yet is skipped without logging; a later HandleItem call
    // can dress it.
    if (errorx::Is(info.error(), dirx::ErrNotExist)) return;
    logx::Warn("Unable to stat folder", logx::String("user", sub),
               logx::String("relative_path", folder.String()),
               logx::String("os_path", local.String()), logx::Err(info.error()));
    return;
  }
  // A non-directory at a special path is left untouched.
  if (!info->Dir) return;

  // Set on every call, even when the ini already exists; a failure is logged and the ini is still
  // handled.
  if (auto r = fileattr::Set(local.String(), fileattr::kReadOnly | fileattr::kSystem); !r) {
    logx::Warn("Unable to set folder attributes", logx::String("user", sub),
               logx::String("relative_path", folder.String()),
               logx::String("os_path", local.String()), logx::Err(r.error()));
  }

  const path::RemotePath iniRemote = folder.Join({"desktop.ini"});
  const path::LocalPath iniLocal = local.Join({"desktop.ini"});
  auto iniInfo = dirx::Stat(iniLocal.String());
  // A missing ini is expected and leads to writing it; any other stat error stops before writing.
  if (!iniInfo && !errorx::Is(iniInfo.error(), dirx::ErrNotExist)) {
    logx::Warn("Unable to stat desktop.ini", logx::String("user", sub),
               logx::String("relative_path", iniRemote.String()),
               logx::String("os_path", iniLocal.String()), logx::Err(iniInfo.error()));
    return;
  }
  // A share's name can change on the server, so its ini is rewritten every time.
  if (!iniInfo || folder.String().starts_with("/shares/")) {
    // For "/home" with an existing ini, no write happens and only the refresh runs. "/shares"
    // itself lacks the trailing slash, so its ini is written once. A failed write skips the
    // refresh.
    if (!writeIni(sub, iniRemote, iniLocal, bytes)) return;
  }
  refreshExplorer(sh, sub, folder);
}

}  // namespace

// Dispatches on the remote path string. Exactly "/home", "/trash" and "/shares" get fixed
// translated names. A path whose parent is exactly "/shares" is a share and gets the server's
// name. Deeper paths such as "/shares/a/b" and all others return with no effect, as do shares when
// no lookup is set.
void handleItem(Shell& sh, const std::string& sub, const ShareNameLookup& shareName,
                const path::RemotePath& p) {
  const std::string& t = p.String();
  const translation::T& tr = translation::Current();
  if (t == "/home")
    return createDesktopIni(sh, sub, p, DesktopIniBytes(kIconHome, tr.FolderHome()));
  if (t == "/trash") {
    return createDesktopIni(sh, sub, p, DesktopIniBytes(kIconTrash, tr.FolderTrash()));
  }
  if (t == "/shares") {
    return createDesktopIni(sh, sub, p, DesktopIniBytes(kIconShares, tr.FolderShares()));
  }
  if (p.Dir().String() != "/shares" || !shareName) return;
  // createDesktopIniSharesItem: the display name is the share's name on the server.
  const path::RemotePath share = p.Dir().Join({p.Base()});
  auto name = shareName(share);
  // A share unknown to the lookup is skipped silently; a later call can retry it.
  if (!name) return;
  createDesktopIni(sh, sub, share, DesktopIniBytes(kIconShares, *name));
}

}  // namespace shell
