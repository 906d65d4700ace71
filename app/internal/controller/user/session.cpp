// The session's main task: setup, main loop and shutdown.
#include "app/internal/controller/user/session.h"

#include <optional>
#include <tuple>
#include <utility>

#include "app/internal/controller/user/session_internal.h"
#include "app/internal/db/idb/idb.h"
#include "engine/stack_thread.h"
#include "x/chanx/chanx.h"
#include "x/logx/logx.h"

namespace user {
namespace {

// Undoes what the setup did, in reverse order: the sync root and COM, the database, the tasks
// of the session context. Deregistering from the caller's context is left to the caller.
void shutdown(session& s) {
  if (s.comInitialised) osHookPostStop(s);
  if (s.db) {
    if (auto closed = s.db->Close(); !closed) {
      logx::Warn("Error closing database", logx::String("user", s.authId),
                 logx::Err(closed.error()));
    }
  }
  if (s.stopSession) s.stopSession();
  s.relay->set(nullptr);
}

// The main task, on a thread of its own for its whole life.
void start(const std::shared_ptr<session>& s) {
  logx::Info("Watching user", logx::String("user", s->authId));
  std::tie(s->sctx, s->stopSession) = s->ctx.WithCancel();
  if (auto err = setup(*s)) {
    logx::Error("Error starting backend", logx::String("user", s->authId), logx::Err(err));
    s->result.TrySend(err);
  } else {
    s->result.TrySend(errorx::Error{});
    logx::Info("Starting decision watcher", logx::String("user", s->authId));
    while (s->record->loopMainWithFail()) {
    }
  }
  shutdown(*s);
}

}  // namespace

errorx::Result<std::shared_ptr<handle>> New(const contextx::Sync& ctx, std::string authId,
                                            std::shared_ptr<frontnotify::Handle> front,
                                            const UserAddOptions* options, NewOptions extra) {
  auto s = std::make_shared<session>();
  s->ctx = ctx;
  s->authId = std::move(authId);
  s->front = std::move(front);
  if (options != nullptr) s->options = *options;
  s->server = std::move(extra.server);
  s->os = extra.os ? std::move(extra.os) : SystemHooks();
  s->result = chanx::Chan<errorx::Error>::Make(1);

  // The main task keeps one thread from setup to shutdown (COM is bound to it) and that
  // thread's stack is deep enough for the engine's deepest recursion. The task registered by
  // Go ends last, once everything else has been undone.
  const errorx::Error started = contextx::Go(ctx, [s] {
    const errorx::Error ran =
        treesync::RunWithStack(treesync::kCheckStackBytes, [&s] { start(s); });
    if (ran) {
      logx::Error("Error starting backend", logx::String("user", s->authId), logx::Err(ran));
      s->result.TrySend(ran);
    }
  });
  if (started) return errorx::Fail(started);
  const std::optional<errorx::Error> result = s->result.Recv();
  if (!result) return errorx::Fail(errorx::New("session ended without reporting its start"));
  if (*result) return errorx::Fail(*result);
  return s->record;
}

errorx::Error UnregisterUserStorage(std::string_view authId) {
  return UnregisterUserStorage(authId, *SystemHooks());
}

errorx::Error UnregisterUserStorage(std::string_view authId, OsHooks& os) {
  const std::vector<errorx::Error> errs = os.DeleteUserCloudProvider(authId);
  if (errs.empty()) return {};
  std::string text;
  for (const auto& e : errs) {
    text += e.Message();
    text += '\n';
  }
  return errorx::New(text);
}

}  // namespace user
