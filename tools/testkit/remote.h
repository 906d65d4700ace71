// Package testkit, development server in another process: a fresh development server for one
// test, hosted by a development server that runs natively beside the test program and reached
// over HTTP. This is how tests run where the development server itself cannot: Windows
// programs under Wine (scripts/with-devserver starts the hosting server and names it in
// OSKEL_DEVSERVER_HOST, OSKEL_DEVSERVER_CA and OSKEL_DEVSERVER_CONTROL_TOKEN). On Linux,
// without those variables, a hosting server is started in this process on first use, so the
// same tests run there too.
//
// Start() asks the hosting server for a new server (its own port, data folder, certificate
// and tokens); the destructor removes it. The control methods arm the server's faults and read
// its journal as tests of an in-process server do through devserver::Server.
//
// Owned by the test and used from the test's thread, except WaitHeld, which blocks and may run
// on another thread than requests to the same server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/httpx/httpx.h"
#include "tools/devserver/faults.h"
#include "x/errorx/errorx.h"

namespace testkit {

class RemoteDevServer {
 public:
  struct Options {
    std::string host{};      // the address to listen on; empty: 127.0.0.1
    std::string certFile{};  // with keyFile, as seen by the hosting server
    std::string keyFile{};
  };
  struct Stats {
    std::uint64_t requests = 0;  // control requests included
    std::uint64_t fullHandshakes = 0;
  };

  // Whether a hosting server is configured or can be started here.
  static bool Available();
  static errorx::Result<std::unique_ptr<RemoteDevServer>> Start();
  static errorx::Result<std::unique_ptr<RemoteDevServer>> Start(Options options);
  ~RemoteDevServer();
  RemoteDevServer(const RemoteDevServer&) = delete;
  RemoteDevServer& operator=(const RemoteDevServer&) = delete;

  // "127.0.0.1:<port>".
  std::string Host() const;
  const std::string& Token() const { return token_; }
  const std::string& ControlToken() const { return controlToken_; }
  // The certificate clients must trust, as a path of this program's platform.
  const std::string& CaFile() const { return caFile_; }
  // The certificate and key files as the hosting server names them (for Options).
  const std::string& ServerCertFile() const { return certFile_; }
  std::string ServerKeyFile() const;

  // An HTTP client that trusts the server's certificate.
  std::shared_ptr<httpx::Client> NewClient() const;

  // Faults, as devserver::Faults offers them.
  [[nodiscard]] errorx::Error FailNext(const std::string& path, int status, int count = 1,
                                       const std::string& body = "");
  [[nodiscard]] errorx::Error UnauthorizedNext(int count = 1);
  [[nodiscard]] errorx::Error CutNextDownload(const std::string& path, std::uint64_t afterBytes);
  [[nodiscard]] errorx::Error Hang();
  [[nodiscard]] errorx::Error Resume();
  // Blocks until n requests are held by Hang().
  [[nodiscard]] errorx::Error WaitHeld(int n);
  // Blocks until no request is held any more (after Resume).
  [[nodiscard]] errorx::Error WaitNoneHeld();
  // A share that the user sees under "/shares", as devserver::Storage::AddShare makes it.
  struct Share {
    std::string id;
    std::string name;
    bool folder = false;
    bool readOnly = false;
    std::string content{};
  };
  [[nodiscard]] errorx::Error AddShare(const Share& share);
  // Publishes bytes on the download area under "/oskel-desktop/" + relPath.
  [[nodiscard]] errorx::Error PublishDownload(const std::string& relPath, const std::string& bytes);
  errorx::Result<std::vector<devserver::JournalEntry>> Journal();
  [[nodiscard]] errorx::Error ClearJournal();
  errorx::Result<Stats> GetStats();

 private:
  RemoteDevServer() = default;
  errorx::Result<std::string> Control(const std::string& method, const std::string& path,
                                      const std::string& body = "");

  std::shared_ptr<httpx::Client> hosting_;  // talks to the hosting server
  std::shared_ptr<httpx::Client> own_;      // talks to the test's server
  std::string hostingHost_;
  std::string hostingToken_;
  std::string host_;
  int port_ = 0;
  std::string token_;
  std::string controlToken_;
  std::string caFile_;
  std::string certFile_;
  std::string dataDir_;
};

namespace internal {
// Where the hosting server is: its host, the CA file to trust (a path of this platform) and
// its control token. Platform part.
struct Hosting {
  std::string host;
  std::string caFile;
  std::string controlToken;
};
errorx::Result<Hosting> FindHosting();
// A path named by the hosting server, as this program must name it.
std::string LocalPath(const std::string& hostingPath);
}  // namespace internal

}  // namespace testkit
