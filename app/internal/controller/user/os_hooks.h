// What a user's session asks of the operating system, behind one interface: COM, the file
// manager's entries and window, the sync root's registration and connection, the search index.
//
// SystemHooks() is the real thing on each platform. Windows: COM apartment of the calling
// thread, CoCreateGuid, the registry entries of the cloud provider, Explorer, Windows Search.
// Linux: COM does not exist (nothing to do), provider ids are random UUIDs, the entries are the
// file manager's bookmark, the file manager is opened with xdg-open where a graphical session
// exists, and there is no search index to add the folder to (a logged no-op).
//
// Threads: every call but DeleteUserCloudProvider comes from the session's main task, and COM
// calls must stay on it; DeleteUserCloudProvider may come from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "x/errorx/errorx.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace user {

// What a session asks of the operating system. SystemHooks() is the real thing; tests replace
// single steps to make them fail or to watch them. Every call comes from the session's main
// task, except DeleteUserCloudProvider (UnregisterUserStorage's caller).
class OsHooks {
 public:
  virtual ~OsHooks() = default;
  // COM on the calling thread, apartment-threaded (Windows); nothing elsewhere.
  [[nodiscard]] virtual errorx::Error InitializeCom() = 0;
  virtual void UninitializeCom() = 0;
  [[nodiscard]] virtual errorx::Error CreateUserCloudProvider(std::string_view authId,
                                                              std::string_view storagePath) = 0;
  virtual std::vector<errorx::Error> DeleteUserCloudProvider(std::string_view authId) = 0;
  // Opens the file manager on folder and waits until that program exits.
  virtual void ShowFileExplorer(const std::string& folder) = 0;
  virtual errorx::Result<cfapi::Guid> NewProviderId() = 0;
  // CfRegisterSyncRoot, CfConnectSyncRoot (without callback context) and CfDisconnectSyncRoot.
  [[nodiscard]] virtual errorx::Error RegisterSyncRoot(const std::string& path, std::uint32_t flags,
                                                       const cfapi::CfSyncRegistration& reg,
                                                       const cfapi::CfSyncPolicies& policies) = 0;
  virtual errorx::Result<cfapi::CfConnectionKey> ConnectSyncRoot(
      const std::string& path, const cfapi::CfCallbackRegistration& callbacks,
      std::uint32_t flags) = 0;
  // Whether other programs' reads are served on demand on the connected root, and why not.
  virtual cfapi::OnDemandStatus OnDemand(cfapi::CfConnectionKey key) = 0;
  [[nodiscard]] virtual errorx::Error DisconnectSyncRoot(cfapi::CfConnectionKey key) = 0;
  // Adds folder to the system's search index (Windows; a logged no-op elsewhere).
  [[nodiscard]] virtual errorx::Error SetRootAsIndexed(const std::string& folder) = 0;
};

// The operating system as it is.
std::shared_ptr<OsHooks> SystemHooks();

}  // namespace user
