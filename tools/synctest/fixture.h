// Package synctest, the fixture: one scenario's world. Start() runs a development server in this
// process with a planted drive, makes a temporary home folder for the client (its database,
// cache file and default sync root live below it), and writes the server's token to a file
// there. The client runs as a child process (Client) with HOME pointing at that folder, exactly
// as a user would run it, so that it can also be killed at any moment.
//
// Faults are armed per path on the server (Faults()); the server can be stopped and restarted
// to look unreachable. Agreement() reads the three sides and lists their disagreements (see
// agreement.h); it opens the item database, so the client must not be running then.
//
// Owned by the test and used from its thread; the server part is safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/devserver/seed.h"
#include "tools/synctest/agreement.h"
#include "tools/synctest/process.h"
#include "tools/testkit/server.h"
#include "tools/testkit/testkit.h"
#include "x/errorx/errorx.h"

namespace synctest {

struct Options {
  devserver::Seed seed{};
  std::string user = "5b3c0d2e-8f1a-4c6b-9e7d-2a1f0c9b8e47";  // an account id is a UUID
  // The command-line client program.
  std::string client{};
};

class Fixture {
 public:
  static errorx::Result<std::unique_ptr<Fixture>> Start(Options options);
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  testkit::DevServer& Server() { return *server_; }
  devserver::Faults& Faults() { return server_->Server().faults(); }
  devserver::Storage& Storage() { return server_->Server().storage(); }
  const std::string& User() const { return options_.user; }

  // The client's home folder and the user's default sync root below it.
  const std::filesystem::path& Home() const { return home_.Path(); }
  std::filesystem::path Root() const;
  // The file holding the server's token (mode 0600).
  std::filesystem::path TokenFile() const { return home_ / "token"; }

  // `sync --server HOST --ca-file PEM --token-file FILE --user USER` followed by extra.
  std::vector<std::string> SyncArgs(const std::vector<std::string>& extra = {}) const;
  // Starts the client with args and HOME set to Home().
  errorx::Result<std::unique_ptr<Process>> StartClient(const std::vector<std::string>& args) const;
  // Runs `sync --once` to its end; the exit code, or an error when it did not end in time.
  errorx::Result<int> SyncOnce(std::chrono::seconds limit = std::chrono::seconds(120),
                               std::string* output = nullptr) const;

  // Writes a local file below the sync root (parents created), as another program would.
  [[nodiscard]] errorx::Error WriteLocal(const std::string& remotePath,
                                         const std::string& content) const;
  // Uploads content to the server at path, as another device would.
  [[nodiscard]] errorx::Error WriteRemote(const std::string& remotePath,
                                          const std::string& content);

  errorx::Result<Tree> Local() const;
  errorx::Result<Tree> Remote();
  errorx::Result<Tree> Database() const;
  // The disagreements of the three sides; a side that cannot be read is one line too.
  std::vector<std::string> Agreement(const Rules& rules = {});

 private:
  explicit Fixture(Options options) : options_(std::move(options)), home_("synchome") {}

  Options options_;
  testkit::TempDir home_;
  std::unique_ptr<testkit::DevServer> server_;
  testkit::RootContext root_;
};

}  // namespace synctest
