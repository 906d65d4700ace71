#include "app/cmd/kestrow/session.h"

namespace kestrow {

errorx::Result<std::unique_ptr<Session>> StartUserSession(const contextx::Sync& /*ctx*/,
                                                          const SessionRequest& /*request*/) {
  // The session assembly is being built; until it lands the command refuses clearly.
  return errorx::Fail(errorx::New("this build has no synchronisation session yet"));
}

}  // namespace kestrow
