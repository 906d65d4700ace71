// The program's StartSession: one user's synchronisation session, assembled by the session
// package exactly as the desktop program assembles it, with the server, CA file and token of
// the command line, and its progress notifications shown by the sync command's Progress.
#pragma once

#include "app/cmd/kestrow/sync_command.h"

namespace kestrow {

errorx::Result<std::unique_ptr<Session>> StartUserSession(const contextx::Sync& ctx,
                                                          const SessionRequest& request);

}  // namespace kestrow
