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

}  // namespace kestrow
