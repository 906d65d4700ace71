#include "x/windowsx/provider.h"

#include <cctype>
#include <string>
#include <string_view>

namespace windowsx {

const errorx::Error ErrInvalidProviderId = errorx::Sentinel("invalid provider id");

errorx::Result<std::string> ProviderIdFromAuthId(std::string_view authId) {
  // 8-4-4-4-12 hexadecimal digits: the only form a shell class identifier takes, and one that
  // holds no separator of keys or paths.
  static constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  bool ok = authId.size() == kShape.size();
  for (std::size_t i = 0; ok && i < authId.size(); ++i) {
    const auto c = static_cast<unsigned char>(authId[i]);
    ok = kShape[i] == '-' ? c == '-' : std::isxdigit(c) != 0;
  }
  if (!ok) {
    return errorx::Fail(ErrInvalidProviderId);
  }
  std::string id(authId);
  for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

}  // namespace windowsx
