/*
 * Implements the control manager on top of systemd by writing unit files and running systemctl as
 * a child process. SystemdManager creates a service by writing NAME.service into the unit
 * directory and then reloading and enabling it; Open only checks that the file exists. Each
 * SystemdService call builds a systemctl command line from the configured prefix and runs it
 * through Run. Query parses Run's captured standard output into a Status. Both classes copy the
 * same SystemdOptions, so tests can redirect the unit directory and the systemctl program.
 */
#include "svc/manager_linux.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "x/fdx/fdx.h"

extern char** environ;

namespace svc {
namespace {

// Runs argv and returns what it printed on standard output; a failure to start or a non-zero
// exit is an error naming the command.
errorx::Result<std::string> Run(const std::vector<std::string>& argv) {
  std::string shown;
  for (const auto& a : argv) shown += (shown.empty() ? "" : " ") + a;
  int fds[2];
  // Both ends are close-on-exec so the child does not keep the read end. dup2 onto standard output
  // gives the child a copy without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return errorx::Fail(errorx::New("pipe: " + std::string(std::strerror(errno))));
  fdx::Fd readEnd(fds[0]);
  fdx::Fd writeEnd(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading. Otherwise read never sees end of file and
  // blocks after the child exits.
  writeEnd.Reset();
  if (rc != 0) return errorx::Fail(errorx::New(shown + ": " + std::strerror(rc)));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.Get(), buf, sizeof buf);
    // Interrupted reads are retried, while a real read error just ends the capture.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal is reported as exit status -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return errorx::Fail(errorx::New(shown + ": exit status " +
                                    std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1)));
  }
  return out;
}

// ExecStart's quoting: one double-quoted word, with specifiers and variables escaped.
std::string QuoteExec(const std::string& path) {
  // A backslash escapes quotes and backslashes, while % and $ are doubled. For example, /opt/50%$
  // becomes "/opt/50%%$$".
  std::string q = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') q += '\\';
    if (c == '%') q += '%';
    if (c == '$') q += '$';
    q += c;
  }
  return q + "\"";
}

class SystemdService final : public Service {
 public:
  SystemdService(const SystemdOptions& options, std::string name)
      : options_(options), name_(std::move(name)) {}

  errorx::Result<void> Delete() override {
    // The unit is disabled while its file still exists. The file is then removed, and a reload
    // makes systemd forget the unit.
    ERRORX_TRY(Systemctl({"disable", Unit()}));
    std::error_code ec;
    std::filesystem::remove(options_.unitDir / Unit(), ec);
    if (ec) return errorx::Fail(errorx::New("remove unit file: " + ec.message()));
    ERRORX_TRY(Systemctl({"daemon-reload"}));
    return {};
  }

  // systemctl passes no arguments to a service: the start arguments cannot reach it here.
  errorx::Result<void> Start(std::span<const std::string>) override {
    // --no-block returns once the job is queued, without waiting for the service to start.
    ERRORX_TRY(Systemctl({"start", "--no-block", Unit()}));
    return {};
  }

  errorx::Result<void> Control(Cmd cmd) override {
    switch (cmd) {
      case Cmd::kStop:
      case Cmd::kShutdown:
        ERRORX_TRY(Systemctl({"stop", "--no-block", Unit()}));
        return {};
      case Cmd::kPause:
        // Pause and continue signal only the unit's main process, as SIGUSR1 and SIGUSR2.
        ERRORX_TRY(Systemctl({"kill", "--kill-whom=main", "--signal=SIGUSR1", Unit()}));
        return {};
      case Cmd::kContinue:
        ERRORX_TRY(Systemctl({"kill", "--kill-whom=main", "--signal=SIGUSR2", Unit()}));
        return {};
      default:
        return errorx::Fail(errorx::New("control not supported"));
    }
  }

  errorx::Result<Status> Query() override {
    auto out = Systemctl({"show", "--property=ActiveState", "--property=StatusText", Unit()});
    if (!out) return errorx::Fail(out.error());
    std::map<std::string, std::string> props;
    std::size_t pos = 0;
    while (pos < out->size()) {
      std::size_t end = out->find('\n', pos);
      if (end == std::string::npos) end = out->size();
      std::string line = out->substr(pos, end - pos);
      // Moves past the newline. On the last line this steps beyond size and ends the loop.
      pos = end + 1;
      auto eq = line.find('=');
      if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // operator[] inserts an empty value for a missing property, so a missing ActiveState falls
    // through to kStopped.
    const std::string& active = props["ActiveState"];
    const std::string& text = props["StatusText"];
    constexpr std::uint32_t kAll = kAcceptStop | kAcceptPauseContinue | kAcceptShutdown;
    // Only a StatusText of exactly "paused" makes an active unit kPaused. Pending and stopped
    // states accept no controls.
    if (active == "active" || active == "reloading") {
      return Status{text == "paused" ? State::kPaused : State::kRunning, kAll};
    }
    if (active == "activating") return Status{State::kStartPending, 0};
    if (active == "deactivating") return Status{State::kStopPending, 0};
    return Status{State::kStopped, 0};
  }

 private:
  std::string Unit() const { return name_ + ".service"; }
  errorx::Result<std::string> Systemctl(std::vector<std::string> args) const {
    std::vector<std::string> argv = options_.systemctl;
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
  }
  SystemdOptions options_;
  std::string name_;
};

class SystemdManager final : public Manager {
 public:
  explicit SystemdManager(SystemdOptions options) : options_(std::move(options)) {}

  errorx::Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    std::error_code ec;
    // An error from exists counts the same as a missing file.
    if (!std::filesystem::exists(options_.unitDir / (name + ".service"), ec)) {
      return errorx::Fail(errorx::New("no unit file for " + name));
    }
    return std::make_unique<SystemdService>(options_, name);
  }

  errorx::Result<std::unique_ptr<Service>> Create(const ServiceConfig& config) override {
    const auto path = options_.unitDir / (config.name + ".service");
    {
      // The inner scope closes the file before systemctl reads it.
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f << UnitFile(config);
      if (!f.flush()) return errorx::Fail(errorx::New("error writing " + path.string()));
    }
    auto service = std::make_unique<SystemdService>(options_, config.name);
    std::vector<std::string> argv = options_.systemctl;
    for (auto args : {std::vector<std::string>{"daemon-reload"},
                      std::vector<std::string>{"enable", config.name + ".service"}}) {
      std::vector<std::string> full = argv;
      full.insert(full.end(), args.begin(), args.end());
      // If reload or enable fails, the unit file just written is removed before the error is
      // returned.
      if (auto r = Run(full); !r) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return errorx::Fail(r.error());
      }
    }
    return std::unique_ptr<Service>(std::move(service));
  }

  // syslog needs no registered source.
  errorx::Result<void> InstallEventSource(const std::string&) override { return {}; }
  errorx::Result<void> RemoveEventSource(const std::string&) override { return {}; }

 private:
  SystemdOptions options_;
};

}  // namespace

std::string UnitFile(const ServiceConfig& config) {
  return "[Unit]\n"
         "Description=" +
         config.displayName +
         "\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         QuoteExec(config.executable.string()) +
         "\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::unique_ptr<Manager> NewSystemdManager(SystemdOptions options) {
  return std::make_unique<SystemdManager>(std::move(options));
}

errorx::Result<std::unique_ptr<Manager>> ConnectManager() {
  // Always uses the default locations: /etc/systemd/system, and systemctl found through PATH by
  // posix_spawnp.
  return NewSystemdManager({});
}

}  // namespace svc
