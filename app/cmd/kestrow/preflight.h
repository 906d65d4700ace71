// The checks `kestrow sync` makes before it starts a session, so that the three mistakes a user
// makes most get one clear line instead of a stream of retries: a wrong access token, a server
// that cannot be reached (wrong address, port, or certificate authority), and a folder that
// cannot hold placeholders (no extended attributes on its file system, no write permission).
//
// Each check returns no error or an error whose text is the whole message for the user.
// Stateless; safe from any thread.
#pragma once

#include <string>

#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"

namespace kestrow {

// Asks the server for the root of the drive with the token.
[[nodiscard]] errorx::Error CheckServer(const contextx::Sync& ctx, const std::string& host,
                                        const std::string& caFile, const std::string& token);

// Creates the folder (and its parents) when missing and makes a placeholder in it, which is
// removed again.
[[nodiscard]] errorx::Error CheckFolder(const std::string& folder);

}  // namespace kestrow
