/*
 * Adapts the update checker to Updates. CheckerUpdates forwards Start and Stop to a
 * checker::Handle built from its options. DefaultUpdates returns a factory that builds a new
 * checker on every call.
 */
#include "svc/updates.h"

#include "common/httpx/httpx.h"
#include "common/version/version.h"

namespace svc {
namespace {

class CheckerUpdates final : public Updates {
 public:
  explicit CheckerUpdates(checker::Options options) : checker_(std::move(options)) {}
  void Start() override { checker_.Start(); }
  void Stop() override { checker_.Stop(); }

 private:
  checker::Handle checker_;
};

}  // namespace

std::unique_ptr<Updates> NewCheckerUpdates(checker::Options options) {
  return std::make_unique<CheckerUpdates>(std::move(options));
}

UpdatesFactory DefaultUpdates() {
  return [] {
    // Each call gets a new HTTP client, the default server and the program's version text. Options
    // that are not set keep their defaults.
    return NewCheckerUpdates(checker::Options{
        .client = httpx::NewClient(),
        .server = checker::DefaultServer(),
        .currentVersion = std::string(version::Text()),
    });
  };
}

}  // namespace svc
