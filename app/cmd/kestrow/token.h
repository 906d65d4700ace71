// Where the access token comes from: a file named on the command line, or the environment
// variable KESTROW_TOKEN when no file is named. Surrounding white space (a trailing line break)
// is dropped; an empty token, an unreadable file or a file that other users may read are
// errors whose text names the file but never shows the token.
//
// Stateless; safe from any thread.
#pragma once

#include <string>

#include "x/errorx/errorx.h"

namespace kestrow {

// environment: the value of KESTROW_TOKEN, or null when it is not set.
errorx::Result<std::string> ReadToken(const std::string& tokenFile, const char* environment);

namespace internal {
// The platform part: opens file, refuses it unless it is a regular file that no other user may
// read (on Linux: no group or other permission bits; on Windows: its access list grants nothing
// to Everyone, Users or Authenticated Users), and returns its bytes; more than maxBytes of them
// when the file is longer. Errors are whole messages naming the file.
errorx::Result<std::string> ReadPrivateFile(const std::string& file, std::size_t maxBytes);
}  // namespace internal

}  // namespace kestrow
