/*
 * Adapts the platform's windowsx::Watcher to the discovery component's Watcher interface.
 * NewSystemWatcher makes the platform watcher and wraps it in a private class that forwards each
 * call to it unchanged. A failure to make the watcher is returned as the result's error.
 */
#include "app/internal/controller/user/discover/fs_watcher.h"

namespace discover {
namespace {

class systemWatcher final : public Watcher {
 public:
  explicit systemWatcher(std::unique_ptr<windowsx::Watcher> w) : w_(std::move(w)) {}
  const chanx::Chan<windowsx::FSEvent>& Events() const override { return w_->Events(); }
  const chanx::Chan<errorx::Error>& Errors() const override { return w_->Errors(); }
  errorx::Error Add(std::string_view path) override { return w_->Add(path); }
  errorx::Error Remove(std::string_view path) override { return w_->Remove(path); }
  errorx::Error Close() override { return w_->Close(); }

 private:
  std::unique_ptr<windowsx::Watcher> w_;
};

}  // namespace

errorx::Result<std::unique_ptr<Watcher>> NewSystemWatcher() {
  auto w = windowsx::NewWatcher();
  if (!w) return errorx::Fail(w.error());
  return std::make_unique<systemWatcher>(std::move(*w));
}

}  // namespace discover
