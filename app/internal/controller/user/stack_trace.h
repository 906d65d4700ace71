// The calling thread's stack as text, for fault reports. Best effort: frames the platform
// cannot name are shown by address; an empty text when nothing could be read.
#pragma once

#include <string>

namespace user {

std::string currentStackTrace();

}  // namespace user
