// Helpers shared by the platform parts of httpx. Internal to the package.
#pragma once

#include <string_view>

namespace httpx::internal {

bool EqualsNoCase(std::string_view a, std::string_view b);
// s without leading and trailing blanks, tabs and line ends.
std::string_view Trim(std::string_view s);

}  // namespace httpx::internal
