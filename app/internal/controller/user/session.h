// A user's synchronisation session: its assembly, its life and its end.
//
// New starts the session's main task and waits until its setup is over. The main task, one
// thread with a stack deep enough for the engine's deepest folder tree, sets up in this order:
//   1. the storage root (home/Vantoro-Drive);
//   2. the item database (home/Vantoro-Drive/<authId>.db); the options of a first sign-in are
//      stored only when this start created the database, later starts read them from there;
//   3. COM on the main task's thread (Windows);
//   4. the storage folder (the default one, or the override stored in the database) with its
//      file manager entries; a folder made by this start is shown in the file manager;
//   5. the sync root: registered with a new provider id, connected with the four callbacks
//      (fetch, cancel fetch, rename, rename completion), added to the search index;
//   6. the queues, the file API client, the remote tree cache, the path model, the status
//      service, the hydration service, the local listing, the decision engine, the discovery
//      component with its watcher, the decision stage and the worker pools.
// Then it runs the main loop until ctx ends. Whatever way it leaves (a failed step, or the end
// of ctx), it undoes only what was done, in reverse order: disconnects the sync root and
// uninitialises COM, closes the database, stops the session context and waits for every task
// registered on it (workers finish their current item, downloads are cancelled and completed),
// and deregisters from ctx as its very last action. The sync-root registration, the file
// manager entries, the storage folder and the database stay on disk.
//
// On Linux, the session logs at start whether files on demand are active; where they are not,
// every file is kept on the device ("/home" is created pinned whatever the option says).
//
// Threads: New blocks its caller for the setup only. Sessions of different users are
// independent. UnregisterUserStorage may be called from any thread, never for a user whose
// session is starting.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/internal/api/api.h"
#include "app/internal/controller/user/os_hooks.h"
#include "app/internal/controller/user/user.h"
#include "app/internal/frontnotify/frontnotify.h"
#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace user {

// The options of a first sign-in.
struct UserAddOptions {
  std::string StoragePath{};  // "storagePath": a custom storage folder; empty for the default
  bool HomeItemsPinnedByDefault = false;  // "homeItemsPinnedByDefault": "/home" kept on device
};

// Where the storage server is and how requests are authorised.
struct ServerOptions {
  std::string host{};                    // host[:port]; empty: the program's storage server
  std::string caFile{};                  // certificate authorities to trust; empty: the system's
  api::AccessTokenGet getAccessToken{};  // the front end's token request
};

struct NewOptions {
  ServerOptions server{};
  // null: SystemHooks().
  std::shared_ptr<OsHooks> os{};
};

// Starts the session of authId on ctx (the caller's child context for this user) and returns
// once its setup is over: the session record when the session runs (until ctx ends), else the
// setup's error, wrapped as the failed step says. options: those of a first sign-in, or null.
// The record stays valid after the session has ended; its queues are then empty and closed.
errorx::Result<std::shared_ptr<handle>> New(const contextx::Sync& ctx, std::string authId,
                                            std::shared_ptr<frontnotify::Handle> front,
                                            const UserAddOptions* options, NewOptions extra = {});

// Removes the file manager entries of authId's storage folder. One error whose text holds one
// line per entry that could not be removed, each ended by a line break; no error when all went.
errorx::Error UnregisterUserStorage(std::string_view authId);
errorx::Error UnregisterUserStorage(std::string_view authId, OsHooks& os);

}  // namespace user
