// The directory watcher as the discovery component uses it: the platform's watcher in the
// program, a scripted one in tests.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "x/chanx/chanx.h"
#include "x/errorx/errorx.h"
#include "x/windowsx/watcher.h"

namespace discover {

// Same contract as windowsx::Watcher: changes on Events(), problems on Errors(), both closed by
// Close; consumers keep receiving from both until then.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual const chanx::Chan<windowsx::FSEvent>& Events() const = 0;
  virtual const chanx::Chan<errorx::Error>& Errors() const = 0;
  [[nodiscard]] virtual errorx::Error Add(std::string_view path) = 0;
  [[nodiscard]] virtual errorx::Error Remove(std::string_view path) = 0;
  virtual errorx::Error Close() = 0;
};

using NewWatcherFunc = std::function<errorx::Result<std::unique_ptr<Watcher>>()>;

// The platform's directory watcher (windowsx::NewWatcher).
errorx::Result<std::unique_ptr<Watcher>> NewSystemWatcher();

}  // namespace discover
