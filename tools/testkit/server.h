// Package testkit, development server: a tools/devserver Server started in this process for a
// test, with what a client needs to reach it (host, CA certificate, tokens).
//
// Start() runs the server on a loopback port chosen by the system, its data in a temporary
// folder owned by the DevServer unless the options name one, with generated tokens unless the
// options give them. Restart() stops it and starts it again on the same port, data and tokens,
// as a client sees a server that went away and came back. The server stops when the DevServer
// is destroyed.
//
// Owned by the test; Server() is safe from any thread as devserver::Server is, Restart and Stop
// are called from the test's thread.
#pragma once

#include <memory>
#include <string>

#include "app/internal/api/api.h"
#include "common/httpx/httpx.h"
#include "tools/devserver/server.h"
#include "tools/testkit/testkit.h"
#include "x/errorx/errorx.h"

namespace testkit {

class DevServer {
 public:
  static errorx::Result<std::unique_ptr<DevServer>> Start(devserver::Options options = {});
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  devserver::Server& Server() { return *server_; }
  devserver::Server* operator->() { return server_.get(); }

  // "127.0.0.1:<port>".
  std::string Host() const { return server_->Host(); }
  const std::string& Token() const { return options_.token; }
  const std::string& ControlToken() const { return options_.controlToken; }
  // The certificate that clients must trust.
  const std::string& CaFile() const { return caFile_; }
  // The folder the server keeps its files in.
  const std::filesystem::path& DataDir() const { return options_.dataDir; }

  // An HTTP client that trusts the server's certificate.
  std::shared_ptr<httpx::Client> NewClient() const;
  // A token source for api::Options that always hands out the server's file token.
  api::AccessTokenGet TokenSource() const;
  // api::Options for this server: its host, TokenSource() and client (NewClient() when null).
  api::Options ApiOptions(std::shared_ptr<httpx::Client> client = nullptr) const;

  // Stops the server; every request in flight fails. Restart brings it back.
  void Stop();
  // Starts the server again on the same port, data folder, certificate and tokens.
  [[nodiscard]] errorx::Error Restart();

 private:
  explicit DevServer(devserver::Options options);

  std::unique_ptr<TempDir> ownDir_;  // the data folder when the options named none
  devserver::Options options_;       // as started, with the port and tokens filled in
  std::string caFile_;
  std::unique_ptr<devserver::Server> server_;
};

}  // namespace testkit
