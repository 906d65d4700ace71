// The development storage server: the file API under "/oskel/v1/files" over HTTPS on loopback,
// backed by a data folder, plus a control interface under "/control/v1" for tests.
//
// Start() binds (port 0 picks a free port), starts serving on a thread of its own and returns;
// Stop() (also run by the destructor) releases held requests and joins every server thread.
// Without a certificate in Options a self-signed one is made in the data folder; CertFile() is
// what clients must trust. File API requests need "Authorization: Bearer <Token()>", control
// requests the separate ControlToken(); either token is generated when not given.
//
// With Options::hostsServers the control interface also starts and stops further servers in
// this process, each on its own port, data folder and tokens ("/control/v1/servers"): tests that
// run where this server cannot (Windows programs under Wine) get a fresh server per test from
// one server that runs natively beside them. See hosted.cpp for the routes.
//
// The download area "/oskel-desktop/" (see downloads.h) needs no token; its requests are
// journalled and faults armed on their full URL path apply to them.
//
// Request bodies and headers are bounded: header lines by the HTTP layer, JSON bodies and the
// JSON part of uploads to 64 KiB, file contents to Options::maxFileSize.
//
// Every method is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tools/devserver/downloads.h"
#include "tools/devserver/faults.h"
#include "tools/devserver/storage.h"
#include "x/errorx/errorx.h"

namespace httplib {
class Server;
}

namespace devserver {

struct Options {
  std::filesystem::path dataDir{};
  std::string host = "127.0.0.1";
  int port = 0;
  std::filesystem::path certFile{};  // with keyFile; both empty: self-signed in dataDir
  std::filesystem::path keyFile{};
  std::string token{};         // empty: generated
  std::string controlToken{};  // empty: generated
  std::uint64_t maxFileSize = std::uint64_t{64} << 30;
  int threads = 64;
  bool hostsServers = false;  // answers "/control/v1/servers"
};

struct Stats {
  std::uint64_t requests = 0;
  std::uint64_t fullHandshakes = 0;
  std::uint64_t resumedHandshakes = 0;
};

class Server {
 public:
  static errorx::Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Stop();

  int Port() const { return port_; }
  // "127.0.0.1:<port>", the host part of URLs.
  std::string Host() const;
  const std::string& Token() const { return options_.token; }
  const std::string& ControlToken() const { return options_.controlToken; }
  const std::filesystem::path& CertFile() const { return options_.certFile; }

  Faults& faults() { return faults_; }
  Journal& journal() { return journal_; }
  Downloads& downloads() { return downloads_; }
  Storage& storage() { return *storage_; }
  Stats GetStats() const;

  // Counters updated from the TLS layer; public for its callback.
  std::atomic<std::uint64_t> fullHandshakes{0};
  std::atomic<std::uint64_t> resumedHandshakes{0};
  std::atomic<std::uint64_t> requests{0};
  // Open connections, tracked from the TLS layer so that Stop can end them.
  void RememberSocket(int fd);
  void ForgetSocket(int fd);

 private:
  explicit Server(Options options);
  void RegisterRoutes();
  void RegisterHostedServerRoutes();

  // Servers started through the control interface, by port; each is stopped with this one.
  struct Hosted {
    Options options;                 // as started, with port and tokens filled in
    std::unique_ptr<Server> server;  // null while stopped
    bool ownDataDir = false;         // made by this server, removed with the entry
  };
  std::mutex hostedMu_;
  std::map<int, Hosted> hosted_;  // guarded by hostedMu_
  int hostedCount_ = 0;           // guarded by hostedMu_

  Options options_;
  std::unique_ptr<Storage> storage_;
  std::unique_ptr<httplib::Server> http_;
  Faults faults_;
  Journal journal_;
  Downloads downloads_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  std::mutex socketsMu_;
  std::set<int> sockets_;  // guarded by socketsMu_
};

// The journal entries as the control interface answers them: a JSON array of objects.
std::string JournalJson(const std::vector<JournalEntry>& entries);

// A random token of 32 hexadecimal characters.
std::string NewToken();

}  // namespace devserver
