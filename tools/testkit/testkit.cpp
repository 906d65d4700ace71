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
  if (!keep_) RemoveTree(path_);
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
