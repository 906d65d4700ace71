// Where the rename callbacks of a session meet the sync root's connection.
#include "app/internal/controller/user/session_internal.h"

namespace user {

// The rename callbacks of the record are wired here once they exist. Until then no rename
// handler is registered: the system lets renames through unasked, and the file-system events
// carry a moved item over as a removal and a creation.
void registerRenameCallbacks(cfapi::CfCallbackRegistration& /*r*/, RecordFunc /*record*/) {}

}  // namespace user
