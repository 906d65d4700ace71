// The setup steps of a session, in the order they run, and the undoing of the platform part.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "app/internal/config/config.h"
#include "app/internal/controller/user/discover/discover.h"
#include "app/internal/controller/user/hydration/hydration.h"
#include "app/internal/controller/user/localfs/localfs.h"
#include "app/internal/controller/user/remotefs/remotefs.h"
#include "app/internal/controller/user/session_internal.h"
#include "app/internal/controller/user/shell/shell.h"
#include "app/internal/controller/user/workers/workers.h"
#include "app/internal/db/itemdb/itemdb.h"
#include "common/httpx/httpx.h"
#include "engine/provider.h"
#include "x/logx/logx.h"

namespace user {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kProviderName = "Vantoro";
constexpr std::string_view kProviderVersion = "v1.0.0";

// Builds the path from the string's bytes as UTF-8 text, so that names outside ASCII are not read
// in the platform's narrow encoding.
fs::path toPath(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// Creates dir and its missing parents, each with mode 0750. True when dir did not exist.
errorx::Result<bool> makeFolder(const std::string& dir) {
  // The result tells the caller whether this call made the folder: an existing directory returns
  // false at once, and anything else returns true once every missing level has been made.
  const fs::path target = toPath(dir);
  std::error_code ec;
  if (fs::is_directory(target, ec)) return false;
  fs::path at;
  // Walks the path one part at a time. For "/a/b" the prefixes are "/", "/a" and "/a/b", so each
  // missing parent is created before its child.
  for (const auto& part : target) {
    at /= part;
    if (fs::is_directory(at, ec)) continue;
    // create_directory returns false without setting ec when the folder already exists, for
    // example when it was made between the check and this call. Only a set ec counts as failure.
    if (!fs::create_directory(at, ec) && ec) {
      return errorx::Fail(errorx::New("mkdir " + at.string() + ": " + ec.message()));
    }
    // Gives each folder made here mode 0750, replacing whatever the process umask produced. An
    // error from this call is not reported.
    fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace, ec);
  }
  return true;
}

// Step 1: home/Vantoro-Drive.
errorx::Error pathEnsureStoragePathRootPresent() {
  // The root is made before the database, because the item database lives below it.
  auto root = config::GetStoragePathRoot();
  if (!root) return root.error();
  if (auto made = makeFolder(*root); !made) return made.error();
  return {};
}

// Step 2.
errorx::Error openDatabase(session& s) {
  auto dataPath = config::GetUserSystemDataPath(s.authId);
  if (!dataPath) return errorx::Wrap("error getting user system data path: %w", dataPath.error());
  s.systemDataPath = *dataPath;
  // Checked before NewUserDB, which may create the file. Checking afterwards would always see an
  // existing database and never store the first sign-in options.
  auto existed = itemdb::UserDBExists(s.authId);
  if (!existed) return errorx::Wrap("error checking if db already exists: %w", existed.error());
  auto db = itemdb::NewUserDB(s.authId, s.systemDataPath, s.ctx.Clock());
  if (!db) return errorx::Wrap("error opening database: %w", db.error());
  s.db = std::shared_ptr<idb::DB>(std::move(*db));
  // Options are written only when they were given and this start created the database. Later
  // starts keep the stored values whatever options they receive.
  if (s.options && !*existed) {
    if (auto r = s.db->SetUserStoragePath(s.options->StoragePath); !r) {
      return errorx::Wrap("error setting custom user storage path: %w", r.error());
    }
    if (auto r = s.db->UserOptionHomeItemsPinnedByDefaultSet(s.options->HomeItemsPinnedByDefault);
        !r) {
      return errorx::Wrap("error setting default home items pinned state: %w", r.error());
    }
  }
  return {};
}

// Step 3.
errorx::Error osHookPreStorageCreate(session& s) {
  // comInitialised is set only after success, so shutdown calls osHookPostStop, and through it
  // UninitializeCom, only when COM was set up.
  if (auto err = s.os->InitializeCom()) return errorx::Wrap("Error initializing Ole: %w", err);
  s.comInitialised = true;
  return {};
}

// Step 4.4: the folder and its file manager entries; true when the folder is new.
errorx::Result<bool> createUserStorage(session& s, const std::string& storagePath) {
  auto made = makeFolder(storagePath);
  if (!made) return errorx::Fail(made.error());
  // The file manager entries are added on every start, not only when the folder is new.
  if (auto err = s.os->CreateUserCloudProvider(s.authId, storagePath)) {
    return errorx::Fail(errorx::Wrap("error while creating cloud provider: %w", err));
  }
  return *made;
}

void showFileExplorer(session& s) {
  if (s.storagePath.empty()) {
    logx::Error("User path is not set, cannot open file explorer", logx::String("user", s.authId));
    return;
  }
  s.os->ShowFileExplorer(s.storagePath);
}

// Step 4.
errorx::Error prepareStorage(session& s) {
  // mountPath stays the default per-user folder. storagePath below starts from the same value and
  // may be replaced by the stored override.
  auto mountPath = config::GetStoragePathUser(s.authId);
  if (!mountPath) return errorx::Wrap("error getting user mount path: %w", mountPath.error());
  s.mountPath = *mountPath;
  auto storagePath = config::GetStoragePathUser(s.authId);
  if (!storagePath) return errorx::Wrap("error getting user storage path: %w", storagePath.error());
  s.storagePath = *storagePath;
  auto override = s.db->GetUserStoragePath();
  // The stored path applies only when it is present and non-empty. A missing value (ErrNotFound)
  // or an empty one keeps the default, and any other read error fails the step.
  if (override && !override->empty()) {
    s.storagePath = *override;
  } else if (!override && !errorx::Is(override.error(), idb::ErrNotFound)) {
    return errorx::Wrap("error getting override storage path from db: %w", override.error());
  }
  auto isNew = createUserStorage(s, s.storagePath);
  if (!isNew) return errorx::Wrap("error creating user storage: %w", isNew.error());
  // The folder is shown only when this start made it, so a later start on an existing folder shows
  // nothing.
  if (*isNew) showFileExplorer(s);
  return {};
}

// A fetch that comes before the session can serve it fails; the reading program may try again.
void failFetch(const cfapi::CfCallbackInfo* info,
               const cfapi::CfCallbackParametersFetchData* params) {
  // Answers the request with an unsuccessful status over exactly the range asked for
  // (RequiredFileOffset, RequiredLength), so the reading program gets an answer at once.
  if (info == nullptr || params == nullptr) return;
  cfapi::CfOperationInfo op;
  op.ConnectionKey = info->ConnectionKey;
  op.TransferKey = info->TransferKey;
  op.CorrelationVector = info->CorrelationVector.get();
  op.RequestKey = info->RequestKey;
  cfapi::CfOperationParametersTransferData t;
  t.CompletionStatus = cfapi::StatusUnsuccessful;
  t.Offset = params->RequiredFileOffset;
  t.Length = params->RequiredLength;
  if (auto err = cfapi::CfExecuteTransferData(op, t)) {
    logx::Warn("Error failing early fetch", logx::Err(err));
  }
}

// Each callback holds its own reference to the relay and asks it for the record on every call. The
// callbacks therefore work both before the record is set and after shutdown clears it.
cfapi::CfCallbackRegistration callbacksOf(const std::shared_ptr<callbackRelay>& relay) {
  cfapi::CfCallbackRegistration r;
  r.FetchData = [relay](const cfapi::CfCallbackInfo* info,
                        const cfapi::CfCallbackParametersFetchData* params) {
    if (auto rec = relay->record()) {
      rec->fetchDataCallback(info, params);
    } else {
      failFetch(info, params);
    }
  };
  r.CancelFetchData = [relay](const cfapi::CfCallbackInfo* info,
                              const cfapi::CfCallbackParametersCancel* params) {
    // With no record there is nothing to cancel, so the request is dropped.
    if (auto rec = relay->record()) rec->cancelFetchDataCallback(info, params);
  };
  registerRenameCallbacks(r, [relay] { return relay->record(); });
  return r;
}

// Step 5.1.
errorx::Error registerSyncRoot(session& s) {
  // A new provider id is made on every start and passed with the update flag, so an existing
  // registration for this path is updated.
  auto id = s.os->NewProviderId();
  if (!id) return id.error();
  cfapi::CfSyncRegistration reg;
  reg.ProviderName = kProviderName;
  reg.ProviderVersion = kProviderVersion;
  reg.ProviderId = *id;
  cfapi::CfSyncPolicies policies;
  policies.Hydration.Primary = cfapi::CfHydrationPolicyFull;
  policies.Population.Primary = cfapi::CfPopulationPolicyAlwaysFull;
  policies.InSync = cfapi::CfInSyncPolicyTrackAll;
  policies.HardLink = cfapi::CfHardLinkPolicyNone;
  policies.PlaceholderManagement = 0;
  if (auto err =
          s.os->RegisterSyncRoot(s.storagePath, cfapi::CfRegisterFlagUpdate, reg, policies)) {
    return errorx::Wrap("error registering sync root: %w", err);
  }
  return {};
}

// Step 5.2.
errorx::Error connectSyncRoot(session& s) {
  auto key = s.os->ConnectSyncRoot(
      s.storagePath, callbacksOf(s.relay),
      cfapi::CfConnectFlagRequireProcessInfo | cfapi::CfConnectFlagRequireFullFilePath);
  if (!key) return errorx::Wrap("error connecting sync root, %w", key.error());
  // The key is kept so that osHookPostStop disconnects only a root that was connected.
  s.key = *key;
  const cfapi::OnDemandStatus od = s.os->OnDemand(*key);
  // Remembered for createComponents, which forces "/home" to stay pinned when files on demand are
  // unavailable.
  s.onDemand = od.Available;
  if (od.Available) {
    logx::Info("Files on demand", logx::String("user", s.authId));
  } else {
    logx::Warn("Files on demand not available, keeping every file on this device",
               logx::String("user", s.authId), logx::String("reason", od.Reason));
  }
  return {};
}

// Step 5.
errorx::Error osHookPostStorageCreate(session& s) {
  // The order is register, then connect, then index. The first failure stops the step; a root
  // registered before that failure stays registered.
  if (auto err = registerSyncRoot(s)) return err;
  if (auto err = connectSyncRoot(s)) return err;
  if (auto err = s.os->SetRootAsIndexed(s.storagePath)) {
    return errorx::Wrap("error setting root as indexed: %w", err);
  }
  return {};
}

// Step 6.
errorx::Error createComponents(session& s) {
  const contextx::Sync& ctx = s.ctx;
  const contextx::Sync& sctx = s.sctx;
  std::shared_ptr<frontnotify::Handle> front = s.front;

  queues q;
  // The queues are made on the caller's ctx, while the components below are made on the session
  // context sctx.
  q.checkChanges = queuex::NewQueue<std::string, std::string>(ctx, {});
  decision_storage::LengthCallback remaining;
  // Progress callbacks are made only when there is a front end; otherwise they stay empty.
  if (front) remaining = [front](std::int64_t n) { front->NotifyTotalSyncRemainingItems(n); };
  q.decisionTree = decision_storage::New(ctx, s.authId, remaining);
  q.hydration = queuex::NewQueue<std::string, std::string>(ctx, {.Delay = 4s});
  q.decision = queuex::NewQueue<std::string, treesync::Decision>(ctx, {.Delay = 1s});
  q.upload = queuex::NewQueue<std::string, treesync::Decision>(ctx, {.Delay = 1s});

  std::shared_ptr<api::Handle> files = api::New({
      .host = s.server.host,
      .getAccessToken = s.server.getAccessToken,
      .client = httpx::NewClient({.caFile = s.server.caFile}),
  });

  remotefs::StatusFunc buildingCache;
  if (front) {
    buildingCache = [front](std::int64_t done, std::int64_t total) {
      front->NotifyProgressBuildingCache(done, total);
    };
  }
  std::shared_ptr<remotefs::Handle> rfs =
      remotefs::New(sctx, files, q.checkChanges, s.authId, buildingCache, s.systemDataPath);

  std::shared_ptr<path::Path> pathx = path::New(s.authId, s.storagePath);
  std::shared_ptr<shell::Shell> sh = shell::New(
      sctx, *pathx, s.authId, [rfs](const path::RemotePath& p) -> errorx::Result<std::string> {
        auto child = rfs->GetChild(p);
        if (!child) return errorx::Fail(child.error());
        return child->Name;
      });
  pathx->SetShell(sh);

  std::shared_ptr<hydration::Handle> hyd =
      hydration::New({.ctx = sctx, .shell = sh, .pathx = pathx, .sub = s.authId, .udb = s.db});

  std::shared_ptr<localfs::LocalFS> lfs =
      localfs::New(sctx, {.db = s.db.get(), .pathx = pathx.get(), .sub = s.authId});

  // The engine and the decision stage reach the record through this pointer when they are called,
  // not when they are made. s.record is assigned only further down, after both exist.
  session* self = &s;
  std::shared_ptr<treesync::Provider> engine = treesync::NewProvider(
      lfs, rfs,
      [self](const contextx::Sync& c, treesync::Decision d) {
        return self->record->TakeDecision(c, d);
      },
      true, true);

  discover::Options dopts;
  dopts.db = s.db.get();
  dopts.pathx = pathx.get();
  dopts.sub = s.authId;
  dopts.lfs = lfs;
  dopts.hydrationChecks = q.hydration;
  dopts.checkChangesQueue = q.checkChanges;
  if (front) {
    dopts.status = [front](std::int64_t done, std::int64_t total) {
      front->NotifyProgressCheckingChanges(done, total);
    };
  }
  dopts.sh = sh;
  dopts.newWatcher = discover::NewSystemWatcher;
  auto disc = discover::New(sctx, std::move(dopts));
  if (!disc) return errorx::Wrap("error creating discover module: %w", disc.error());
  std::shared_ptr<discover::Handle> dh = std::move(*disc);

  bool homePinned = true;
  // With no stored option (ErrNotFound) "/home" defaults to pinned. Any other read error fails the
  // step.
  if (auto pinned = s.db->UserOptionHomeItemsPinnedByDefaultIs()) {
    homePinned = *pinned;
  } else if (!errorx::Is(pinned.error(), idb::ErrNotFound)) {
    return errorx::Wrap("error getting default home items pinned state from db: %w",
                        pinned.error());
  }
  // Without files on demand, data is never taken off the device: "/home" is kept there too.
  if (!s.onDemand) homePinned = true;

  std::shared_ptr<decision::Handle> stage = decision::New({
      .sub = s.authId,
      .areHomeItemsPinnedByDefault = [homePinned] { return homePinned; },
      .cancelDownload = [self](const path::LocalPath& p) { self->record->CancelDownload(p); },
      .api = files,
      .pathx = pathx,
      .rfs = rfs,
      .shell = sh,
      .udb = s.db.get(),
      .syncProvider = engine,
      .checkChangesQueue = q.checkChanges,
      .decisionQueue = q.decisionTree,
      .hydrationChecks = q.hydration,
      .localDecisionQueue = q.decision,
      .uploadQueue = q.upload,
  });

  handle::Parts parts;
  parts.ctx = sctx;
  parts.info = {.authId = s.authId, .mountPath = s.mountPath, .storagePath = s.storagePath};
  parts.path = pathx;
  parts.walk = [dh, pathx](const contextx::Sync& c, const std::string& p) {
    return dh->Walk(c, pathx->NewRemotePath(p));
  };
  parts.q = q;
  parts.api = files;
  parts.db = s.db;
  parts.remote = rfs;
  parts.shell = sh;
  parts.hydration = hyd;
  parts.local = lfs;
  parts.discovery = dh;
  parts.decision = stage;
  parts.front = front;
  parts.key = s.key;
  // The record is built only after every part exists. SetSync attaches the engine, which itself
  // needed the record through self.
  s.record = std::make_shared<handle>(std::move(parts));
  s.record->SetSync(engine);
  // From here on the sync-root callbacks reach the record instead of failing fetches. Shutdown
  // sets the relay back to null.
  s.relay->set(s.record);

  // startWorkers.
  if (auto err = workers::NewDecisionWorkers(sctx, q.decisionTree, q.decision, stage, s.authId)) {
    return err;
  }
  if (auto err = workers::NewHydrationWorker(sctx, hyd, q.hydration, pathx, s.db.get(), s.authId)) {
    return err;
  }
  if (auto err = workers::NewUploadWorker(sctx, stage, q.upload, s.authId)) return err;
  return {};
}

}  // namespace

// The steps that wrap their own errors (2, 4 and 6) are returned as they are; the others get a
// prefix here. For example, a refused registration reads "error running post storage hook: error
// registering sync root: <cause>".
errorx::Error setup(session& s) {
  if (auto err = pathEnsureStoragePathRootPresent()) {
    return errorx::Wrap("error ensuring system folder is present: %w", err);
  }
  if (auto err = openDatabase(s)) return err;
  if (auto err = osHookPreStorageCreate(s)) {
    return errorx::Wrap("error running pre storage hook: %w", err);
  }
  if (auto err = prepareStorage(s)) return err;
  if (auto err = osHookPostStorageCreate(s)) {
    return errorx::Wrap("error running post storage hook: %w", err);
  }
  return createComponents(s);
}

void osHookPostStop(session& s) {
  // The key is reset after disconnecting, so a second call does not disconnect again. A disconnect
  // error is only logged.
  if (s.key) {
    if (auto err = s.os->DisconnectSyncRoot(*s.key)) {
      logx::Warn("Error disconnecting sync root", logx::String("user", s.authId), logx::Err(err));
    }
    s.key.reset();
  }
  // Runs whenever this function runs; the caller calls it only when comInitialised is set.
  s.os->UninitializeCom();
}

}  // namespace user
