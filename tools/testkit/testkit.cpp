#include "tools/testkit/testkit.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <system_error>
#include <tuple>

#include "x/uuidx/uuidx.h"

namespace testkit {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string name(prefix);
  name += '-';
  if (auto id = uuidx::NewV4()) {
    name += *id;
  } else {
    name += std::to_string(std::random_device{}());
  }
  const fs::path made = fs::temp_directory_path() / name;
  std::error_code ec;
  fs::create_directories(made, ec);
  // Without its folder no test can mean anything; stop at once with the reason.
  if (ec) {
    std::fprintf(stderr, "testkit: cannot create %s: %s\n", made.string().c_str(),
                 ec.message().c_str());
    std::abort();
  }
  // The temporary folder may itself sit behind a link (macOS-like setups, 8.3 names on Windows).
  path_ = fs::canonical(made, ec);
  if (ec) path_ = made;
}

TempDir::~TempDir() {
  if (keep_) return;
  std::error_code ec;
  // Read-only entries left by a test would stop the removal half-way; open them up first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code ignored;
    if (!it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ec);
}

RootContext::RootContext() : RootContext(clockx::Real()) {}

RootContext::RootContext(clockx::Clock& clock) {
  std::tie(ctx_, stop_) = contextx::New(clock);
}

RootContext::~RootContext() {
  Stop();
}

void RootContext::Stop() {
  if (stop_) stop_();
}

}  // namespace testkit
