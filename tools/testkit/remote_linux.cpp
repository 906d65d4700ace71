/*
 * Finds the hosting server on Linux. When all three environment variables are set they name it;
 * otherwise one is started in this process, and its paths need no translation.
 */
#include <mutex>

#include "tools/devserver/server.h"
#include "tools/testkit/child.h"
#include "tools/testkit/remote.h"
#include "tools/testkit/testkit.h"

namespace testkit::internal {

errorx::Result<Hosting> FindHosting() {
  auto host = GetEnv("OSKEL_DEVSERVER_HOST");
  auto ca = GetEnv("OSKEL_DEVSERVER_CA");
  auto token = GetEnv("OSKEL_DEVSERVER_CONTROL_TOKEN");
  if (host && ca && token) return Hosting{*host, *ca, *token};

  // A hosting server in this process, started once and kept until the process ends.
  static std::mutex mu;
  static TempDir* dir = nullptr;
  static devserver::Server* server = nullptr;
  // Under the lock only the first caller starts the server; a failed start leaves server null, so
  // a later call tries again.
  std::lock_guard lock(mu);
  if (server == nullptr) {
    dir = new TempDir("devserver-hosting");
    auto started = devserver::Server::Start({.dataDir = dir->Path(), .hostsServers = true});
    if (!started) return errorx::Fail(started.error());
    // Released and never deleted, so the server and its folder stay for the whole process.
    server = started->release();
  }
  return Hosting{server->Host(), server->CertFile().string(), server->ControlToken()};
}

std::string LocalPath(const std::string& hostingPath) {
  return hostingPath;
}

}  // namespace testkit::internal
