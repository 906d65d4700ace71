// `kestrow sync`: one user's synchronisation session without a window.
//
// RunSync reads the access token (file or environment), sends the process-wide log to a file
// beside the user's database, checks the server and the folder (one clear line for a wrong
// token, an unreachable server or a folder that cannot hold placeholders), starts the session
// and then waits, once a second, for the first of: a stop request (Ctrl-C, SIGTERM), or, with
// --once, the first complete synchronisation ("First synchronisation complete"; later returns
// to rest after more work say "Up to date"). Meanwhile it shows progress (bars on a terminal,
// plain lines otherwise) and keeps the state file that `kestrow status ROOT` reads from another
// process. Every way out runs the whole shutdown of the session before RunSync returns.
//
// Exit codes: 0 after the first complete synchronisation with --once, or after a requested
// stop while watching; 1 when the session cannot start; 128 + the signal when a stop was
// requested before a --once run completed.
//
// The session itself comes from Options::start, so that the command can be exercised with a
// stand-in; the program passes StartUserSession (session.h). RunSync runs on the program's
// main thread.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "app/cmd/kestrow/args.h"
#include "app/cmd/kestrow/progress.h"
#include "app/internal/controller/user/user.h"
#include "x/chanx/chanx.h"
#include "x/clockx/clockx.h"
#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"

namespace kestrow {

// What the sync command reads from a running session. Called from the command's thread while
// the session runs; the session ends when the context it was started on is stopped, and the
// object is destroyed after that.
class Session {
 public:
  virtual ~Session() = default;
  virtual user::handle::Activity Activity() const = 0;
  // Whether the server answered the latest request of the remote cache.
  virtual bool Online() const = 0;
  // The folder that is the user's sync root (the stored one wins over --folder).
  virtual std::string Root() const = 0;
};

// What a session is started with.
struct SessionRequest {
  std::string server{};  // host[:port]
  std::string caFile{};
  std::string token{};
  std::string user{};
  std::string folder{};  // the folder a first start stores; empty for the default
  Progress* progress = nullptr;
};

// Starts a session on ctx; returns when its setup is done (the session then runs on its own
// tasks, registered on ctx) or failed.
using StartSession = std::function<errorx::Result<std::unique_ptr<Session>>(
    const contextx::Sync& ctx, const SessionRequest& request)>;

struct SyncOptions {
  StartSession start{};
  // Closed when the user asks the program to stop; stopSignal names the signal (for the exit
  // code) once it is closed.
  chanx::Chan<chanx::Unit> stop{};
  std::function<int()> stopSignal = [] { return 0; };
  clockx::Clock* clock = &clockx::Real();
  std::FILE* out = stdout;
  bool terminal = false;
  // The value of KESTROW_TOKEN, or null.
  const char* tokenEnv = nullptr;
};

int RunSync(const SyncCommand& cmd, const SyncOptions& options);

}  // namespace kestrow
