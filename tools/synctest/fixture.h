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
  // Leaves the home folder (database, cache file, log, sync root) in place after the fixture.
  void KeepHome() { home_.Keep(); }
  // The file holding the server's token (mode 0600).
  std::filesystem::path TokenFile() const { return home_ / "token"; }

  // `sync --server HOST --ca-file PEM --token-file FILE --user USER` followed by extra.
  std::vector<std::string> SyncArgs(const std::vector<std::string>& extra = {}) const;
  // Starts the client with args and HOME set to Home().
  errorx::Result<std::unique_ptr<Process>> StartClient(const std::vector<std::string>& args) const;
  // Runs `sync --once` to its end; the exit code, or an error when it did not end in time.
  errorx::Result<int> SyncOnce(std::chrono::seconds limit = std::chrono::seconds(120),
                               std::string* output = nullptr) const;
  // Starts `sync` (watching) and waits until it says its first synchronisation is complete.
  errorx::Result<std::unique_ptr<Process>> StartWatching(
      std::chrono::seconds limit = std::chrono::seconds(120)) const;
  // Waits until a watching client says "Up to date" in its output after byte offset from:
  // everything it noticed since has been carried over.
  [[nodiscard]] static errorx::Error WaitUpToDate(
      const Process& client, std::size_t from,
      std::chrono::seconds limit = std::chrono::seconds(120));
  // Asks a client to stop as Ctrl-C does and returns its exit code; an error when it did not
  // end in time (it is killed then).
  static errorx::Result<int> StopClient(Process& client,
                                        std::chrono::seconds limit = std::chrono::seconds(60));

  // Writes a local file below the sync root (parents created), as another program would.
  [[nodiscard]] errorx::Error WriteLocal(const std::string& remotePath,
                                         const std::string& content) const;
  // Uploads content to the server at path, as another device would.
  [[nodiscard]] errorx::Error WriteRemote(const std::string& remotePath,
                                          const std::string& content);

  // The content of a local file, read as any program reads it (a running client serves data
  // that is not on disk yet). A read that fails is tried again a few times, as a user would
  // open the file again, since a fault armed on the server may fail the first fetches.
  errorx::Result<std::string> ReadLocal(const std::string& remotePath) const;
  // The content of a file on the server; an error when it is not there.
  errorx::Result<std::string> ReadRemote(const std::string& remotePath);
  // Whether the storage holds an item at remotePath.
  bool RemoteExists(const std::string& remotePath);
  bool LocalExists(const std::string& remotePath) const;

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
