/*
 * Implements SystemHooks by forwarding each OsHooks call to a real system routine. COM, GUIDs, the
 * file manager and the search index go to the user::os functions, which are built once per
 * platform. Cloud-provider entries go to windowsx. Sync-root registration, connection and
 * on-demand status go to cfapi.
 */
#include "app/internal/controller/user/os_hooks.h"

#include "app/internal/controller/user/os_hooks_internal.h"
#include "x/windowsx/provider.h"

namespace user {
namespace {

// Holds no state of its own: each override is a one-line forward, so results and errors come back
// from the callee unchanged.
class systemHooks final : public OsHooks {
 public:
  errorx::Error InitializeCom() override { return os::comInitialize(); }
  void UninitializeCom() override { os::comUninitialize(); }
  errorx::Error CreateUserCloudProvider(std::string_view authId,
                                        std::string_view storagePath) override {
    return windowsx::CreateUserCloudProvider(authId, storagePath);
  }
  std::vector<errorx::Error> DeleteUserCloudProvider(std::string_view authId) override {
    return windowsx::DeleteUserCloudProvider(authId);
  }
  void ShowFileExplorer(const std::string& folder) override { os::showFileExplorer(folder); }
  errorx::Result<cfapi::Guid> NewProviderId() override { return os::newGuid(); }
  errorx::Error RegisterSyncRoot(const std::string& path, std::uint32_t flags,
                                 const cfapi::CfSyncRegistration& reg,
                                 const cfapi::CfSyncPolicies& policies) override {
    return cfapi::CfRegisterSyncRoot(path, flags, reg, policies);
  }
  errorx::Result<cfapi::CfConnectionKey> ConnectSyncRoot(
      const std::string& path, const cfapi::CfCallbackRegistration& callbacks,
      std::uint32_t flags) override {
    return cfapi::CfConnectSyncRoot(path, callbacks, nullptr, flags);
  }
  cfapi::OnDemandStatus OnDemand(cfapi::CfConnectionKey key) override {
    return cfapi::CfOnDemandStatus(key);
  }
  errorx::Error DisconnectSyncRoot(cfapi::CfConnectionKey key) override {
    return cfapi::CfDisconnectSyncRoot(key);
  }
  errorx::Error SetRootAsIndexed(const std::string& folder) override {
    return os::setRootAsIndexed(folder);
  }
};

}  // namespace

std::shared_ptr<OsHooks> SystemHooks() {
  // The function-local static is built once, on the first call, even when several threads call at
  // the same time. Later calls return copies of the same pointer, so every caller shares one
  // object.
  static const std::shared_ptr<OsHooks> hooks = std::make_shared<systemHooks>();
  return hooks;
}

}  // namespace user
