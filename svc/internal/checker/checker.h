// Package checker: looks for a newer client release while the updater service runs.
//
// A started Handle checks every five minutes, the first time one period after Start: it fetches
// the download server's manifest "/oskel-desktop/updates.json", picks at most one target
// version (see versions.h), downloads its signature ("<installer path>.sig") and installer
// ("/oskel-desktop/<relative path>") into the private download folder, verifies the installer
// with the trusted keys and starts it with the argument "/S" without waiting for it. A failed
// check is logged as Error "Update error" and the next one comes a period later; nothing else
// retries. An installer whose signature does not verify is never started.
//
// Start and Stop may come from any thread and are serialised. Stop cancels the running loop
// and returns once it has ended: a check in progress is cancelled (its downloads stop) and has
// finished by then. A later Start begins a new loop with a full period before its first check.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "common/httpx/httpx.h"
#include "svc/internal/packager/packager.h"
#include "x/clockx/clockx.h"
#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"

namespace checker {

// Time between two checks.
inline constexpr clockx::Duration kPeriod = std::chrono::minutes(5);

struct Options {
  std::shared_ptr<httpx::Client> client;  // with the program's User-Agent
  // Scheme and host of the download server, e.g. "https://download.example.com".
  std::string server;
  std::string currentVersion;            // the program's own version text
  clockx::Clock* clock = nullptr;        // null: the real clock
  const packager::Keys* keys = nullptr;  // null: the keys built into the program
  std::filesystem::path downloadBase{};  // empty: the account's temporary folder
};

// The server named by the build setting OSKEL_UPDATE_HOST, as "https://<host>".
std::string DefaultServer();

class Handle {
 public:
  explicit Handle(Options options);
  ~Handle();  // stops a running loop
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Starts a checking loop unless one runs.
  void Start();
  // Ends the running loop, if any, and waits for it.
  void Stop();

  // One check now, on the caller's thread, as the loop runs it on each tick.
  errorx::Error CheckForUpdates(const contextx::Sync& ctx);

 private:
  void runUpdateCheckLoop(contextx::Sync ctx);
  errorx::Error downloadAndInstall(const contextx::Sync& ctx, const std::string& relativePath);
  errorx::Result<std::string> getSignature(const contextx::Sync& ctx, const std::string& url);

  const Options options_;
  std::mutex lck_;           // serialises Start and Stop
  contextx::StopFunc stop_;  // guarded by lck_; set while a loop runs
};

}  // namespace checker
