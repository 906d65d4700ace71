// devserver: the development storage server as a program.
//
//   devserver --data DIR --listen 127.0.0.1:PORT [--tls-cert F --tls-key F] [--sample]
//             [--host-servers]
//
// --host-servers lets the control interface start further servers for tests that run in
// other processes (the Windows tests under Wine; see server.h).
//
// --sample fills a new drive with the small sample drive of seed.h (home folders and files, two
// shares, items in the trash); a data folder that already holds it is served as it is.
//
// Prints the certificate clients must trust, the port and the tokens, then serves until
// SIGINT or SIGTERM.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "tools/devserver/seed.h"
#include "tools/devserver/server.h"

int main(int argc, char** argv) {
  CLI::App app{"Development storage server speaking the file API over HTTPS"};
  std::string data, listen = "127.0.0.1:0", cert, key, token, controlToken;
  app.add_option("--data", data, "Folder holding the content and metadata")->required();
  app.add_option("--listen", listen, "Address and port to listen on (port 0: any free port)");
  app.add_option("--tls-cert", cert, "PEM certificate (default: self-signed in the data folder)");
  app.add_option("--tls-key", key, "PEM private key of the certificate");
  app.add_option("--token", token, "Bearer token of the file API (default: random)");
  app.add_option("--control-token", controlToken, "Bearer token of the control interface");
  bool stopOnStdinEof = false, sample = false, hostServers = false;
  app.add_flag("--host-servers", hostServers,
               "Let the control interface start further servers for tests");
  app.add_flag("--sample", sample, "Fill a new drive with a small sample drive");
  app.add_flag("--stop-on-stdin-eof", stopOnStdinEof,
               "Stop when standard input closes (for a parent process that may die)");
  CLI11_PARSE(app, argc, argv);

  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "--listen needs HOST:PORT\n";
    return 2;
  }
  devserver::Options options;
  options.dataDir = data;
  options.host = listen.substr(0, colon);
  try {
    options.port = std::stoi(listen.substr(colon + 1));
  } catch (const std::exception&) {
    std::cerr << "--listen needs a numeric port\n";
    return 2;
  }
  options.certFile = cert;
  options.keyFile = key;
  options.token = token;
  options.controlToken = controlToken;
  options.hostsServers = hostServers;

  // Block the stop signals before any thread starts, then wait for one of them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = devserver::Server::Start(options);
  if (!server) {
    std::cerr << "devserver: " << server.error().Message() << "\n";
    return 1;
  }
  if (sample && !(*server)->storage().Metadata("/home/README.txt")) {
    if (auto err = devserver::Plant((*server)->storage(), devserver::SampleDrive())) {
      std::cerr << "devserver: " << err.Message() << "\n";
      return 1;
    }
  }
  std::cout << "certificate: " << (*server)->CertFile().string() << "\n"
            << "port: " << (*server)->Port() << "\n"
            << "token: " << (*server)->Token() << "\n"
            << "control token: " << (*server)->ControlToken() << "\n"
            << std::flush;
  if (stopOnStdinEof) {
    // Turns the end of standard input into a stop signal; the thread ends with the process.
    std::thread([] {
      char buf[256];
      while (::read(0, buf, sizeof buf) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }
  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*server)->Stop();
  return 0;
}
