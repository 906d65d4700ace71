#include "tools/testkit/child.h"
#include "tools/testkit/remote.h"

namespace testkit::internal {

errorx::Result<Hosting> FindHosting() {
  auto host = GetEnv("OSKEL_DEVSERVER_HOST");
  auto ca = GetEnv("OSKEL_DEVSERVER_CA");
  auto token = GetEnv("OSKEL_DEVSERVER_CONTROL_TOKEN");
  if (!host || !ca || !token) {
    return errorx::Fail(errorx::New(
        "no development server beside this program: run it through scripts/with-devserver"));
  }
  return Hosting{*host, *ca, *token};
}

std::string LocalPath(const std::string& hostingPath) {
  // The hosting server runs on Linux; Wine's drive Z: is the Linux root.
  std::string out = "Z:" + hostingPath;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

}  // namespace testkit::internal
