// Shared by the benchmarks that talk to the development server: the server as a child process
// (so resident memory figures are the client's alone), a 1 GiB file of random bytes written once
// to /tmp and reused, and running a program such as curl as the reference.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/httpx/httpx.h"
#include "x/contextx/contextx.h"

extern char** environ;

namespace benchdev {

namespace fs = std::filesystem;

inline const fs::path kBigFile = "/tmp/oskel-bench-1GiB.bin";
inline constexpr std::uint64_t kBigSize = std::uint64_t{1} << 30;

inline void EnsureBigFile() {
  std::error_code ec;
  if (fs::exists(kBigFile, ec) && fs::file_size(kBigFile, ec) == kBigSize) return;
  std::ofstream out(kBigFile, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (std::uint64_t written = 0; written < kBigSize; written += block.size() * 8) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * 8));
  }
}

inline int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The development server as a child process.
struct DevServer {
  pid_t pid = 0;
  std::string cert, token, controlToken, host;

  void Start() {
    fs::path data = "/tmp/oskel-bench-devserver";
    int out[2];
    // The server stops when this process ends and its end of the pipe closes.
    int in[2];
    if (pipe(out) != 0 || pipe(in) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    std::vector<std::string> args = {OSKEL_DEVSERVER, "--data",      data.string(),
                                     "--listen",      "127.0.0.1:0", "--stop-on-stdin-eof"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    close(out[1]);
    close(in[0]);
    fcntl(in[1], F_SETFD, FD_CLOEXEC);
    FILE* f = fdopen(out[0], "r");
    char line[512];
    for (int i = 0; i < 4 && std::fgets(line, sizeof line, f); ++i) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      auto value = l.substr(l.find(": ") + 2);
      if (l.rfind("certificate: ", 0) == 0) cert = value;
      if (l.rfind("port: ", 0) == 0) host = "127.0.0.1:" + value;
      if (l.rfind("token: ", 0) == 0) token = value;
      if (l.rfind("control token: ", 0) == 0) controlToken = value;
    }
    std::fclose(f);
    if (host.empty()) {
      std::cerr << "devserver did not start\n";
      std::abort();
    }
  }
  ~DevServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  // Read over a client of its own, whose one connection is reused from probe to probe, so the
  // probes add no handshakes between two readings.
  nlohmann::json Stats() {
    if (!probe) probe = httpx::NewClient({.caFile = cert});
    auto [ctx, stop] = contextx::New();
    auto resp = probe->Do(ctx, httpx::Request{"GET",
                                              "https://" + host + "/control/v1/stats",
                                              {{"Authorization", "Bearer " + controlToken}},
                                              nullptr});
    auto body = resp ? resp->ReadAll() : errorx::Result<std::string>(errorx::Fail(resp.error()));
    stop();
    return nlohmann::json::parse(body.value_or("{}"), nullptr, false);
  }
  std::shared_ptr<httpx::Client> probe;
  std::string Url(const std::string& path) const {
    return "https://" + host + "/oskel/v1/files" + path;
  }
};

}  // namespace benchdev
