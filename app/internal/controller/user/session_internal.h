// The state of one session's main task and the steps of its setup.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/internal/controller/user/session.h"
#include "x/chanx/chanx.h"

namespace user {

// The callbacks of the sync root reach the session record through this relay: the root is
// connected before the record exists, and a request that comes in between is answered at once.
class callbackRelay {
 public:
  std::shared_ptr<handle> record() const {
    std::lock_guard lock(mu_);
    return rec_;
  }
  void set(std::shared_ptr<handle> r) {
    std::lock_guard lock(mu_);
    rec_ = std::move(r);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<handle> rec_;  // guarded by mu_
};

// The session record as the callbacks find it; null before it exists and after the session.
using RecordFunc = std::function<std::shared_ptr<handle>()>;

// Registers the rename and rename-completion callbacks of the record into r.
void registerRenameCallbacks(cfapi::CfCallbackRegistration& r, RecordFunc record);

// What the main task knows and what its setup has done, so that the shutdown undoes exactly
// that. Owned by the main task (and shared with New until the setup reports); every field is
// written by the main task only, before the result is sent.
struct session {
  contextx::Sync ctx{};  // the caller's context for this user
  std::string authId{};
  std::shared_ptr<frontnotify::Handle> front{};
  std::optional<UserAddOptions> options{};
  ServerOptions server{};
  std::shared_ptr<OsHooks> os{};
  chanx::Chan<errorx::Error> result{};  // one slot: the setup's outcome for New
  std::shared_ptr<callbackRelay> relay = std::make_shared<callbackRelay>();

  contextx::Sync sctx{};  // the session context, a child of ctx
  contextx::StopFunc stopSession{};
  std::shared_ptr<idb::DB> db{};  // set once opened
  bool comInitialised = false;
  std::optional<cfapi::CfConnectionKey> key{};  // set once connected
  std::string systemDataPath{};
  std::string mountPath{};
  std::string storagePath{};
  bool onDemand = true;              // other programs' reads are served on demand
  std::shared_ptr<handle> record{};  // set at the end of the setup
};

// Runs the setup steps in order; the first failure, wrapped as its step says.
errorx::Error setup(session& s);
// Disconnects the sync root (when connected) and uninitialises COM.
void osHookPostStop(session& s);

}  // namespace user
