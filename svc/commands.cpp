/*
 * Implements the svc program's commands on top of the Manager and Service interfaces and the
 * Platform hooks. Main first asks the platform whether it runs under the control manager; if so it
 * runs the handler, otherwise it lowercases the command, checks it against the known names and,
 * except for debug, connects to the manager and calls one command function. Stop, pause and
 * continue send a control and then poll through waitForState, which sleeps on timers of the given
 * clock, so a test clock can drive the whole wait. Errors come back as errorx values, and Main
 * turns each into one printed line and an exit status.
 */
#include "svc/commands.h"

#include <algorithm>
#include <cctype>
#include <iostream>

namespace svc {
namespace {

using namespace std::chrono_literals;

// With 300 ms between queries the timeout shows after the 34th wait (10.2 s), since 33 waits reach
// only 9.9 s.
constexpr clockx::Duration kControlTimeout = 10s;
constexpr clockx::Duration kStatusInterval = 300ms;

errorx::Error Fmt(std::string text) {
  return errorx::New(std::move(text));
}

std::string Lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values.
  // This is how "PAUSE" matches "pause".
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// One attempt of exePath: the path is usable when it exists and is not a folder.
errorx::Error Usable(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code overload reports failures through ec instead of throwing; status follows
  // symbolic links, so a link to a file counts as a file.
  auto st = std::filesystem::status(p, ec);
  // A missing path may give no error code, only a not-found status, so both cases give the same
  // "stat <path>: ..." text, which callers match by prefix.
  if (ec || !std::filesystem::exists(st)) {
    return Fmt("stat " + p.string() + ": " +
               (ec ? ec.message() : std::string("no such file or directory")));
  }
  if (std::filesystem::is_directory(st)) return Fmt(p.string() + " is directory");
  return {};
}

}  // namespace

errorx::Result<std::filesystem::path> exePath(const std::string& argv0) {
  std::error_code ec;
  // Relative names are resolved against the current working directory, so the path handed back
  // does not depend on it.
  std::filesystem::path p = std::filesystem::absolute(argv0, ec);
  if (ec) return errorx::Fail(Fmt("absolute " + argv0 + ": " + ec.message()));
  errorx::Error err = Usable(p);
  if (!err) return p;
  // Only a name without extension gets a second try: "svc" is retried as "svc.exe", while "svc.d"
  // or a missing "x.exe" fail at once. When the retry also fails, its error replaces the first, so
  // a folder named "folder" reports that "folder.exe" cannot be found, not that "folder" is a
  // directory.
  if (p.extension().empty()) {
    std::filesystem::path withExe = p;
    withExe += ".exe";
    err = Usable(withExe);
    if (!err) return withExe;
  }
  return errorx::Fail(err);
}

errorx::Error installService(Manager& m, const std::string& name, const std::string& displayName,
                             const std::filesystem::path& exe) {
  // Checking first means Create never runs over an existing service, so its configuration stays as
  // it was.
  if (auto existing = m.Open(name)) return Fmt("service " + name + " already exists");
  auto created = m.Create({.name = name, .displayName = displayName, .executable = exe});
  if (!created) return created.error();
  if (auto source = m.InstallEventSource(name); !source) {
    // Leave no half-installed service behind.
    (void)(*created)->Delete();
    return Fmt("SetupEventLogSource() failed: " + source.error().Message());
  }
  return {};
}

errorx::Error removeService(Manager& m, const std::string& name) {
  auto s = m.Open(name);
  if (!s) return Fmt("service " + name + " is not installed");
  // The service is deleted before its event source; if the delete fails, the event source stays
  // and the delete's error is returned unchanged.
  if (auto deleted = (*s)->Delete(); !deleted) return deleted.error();
  if (auto source = m.RemoveEventSource(name); !source) {
    return Fmt("RemoveEventLogSource() failed: " + source.error().Message());
  }
  return {};
}

errorx::Error startService(Manager& m, const std::string& name) {
  auto s = m.Open(name);
  if (!s) return errorx::Wrap("could not access service: %w", s.error());
  const std::string args[] = {"is", "manual-started"};
  if (auto started = (*s)->Start(args); !started) {
    return errorx::Wrap("could not start service: %w", started.error());
  }
  return {};
}

errorx::Error controlService(Manager& m, const std::string& name, Cmd cmd, State want,
                             clockx::Clock& clock) {
  auto s = m.Open(name);
  if (!s) return errorx::Wrap("could not access service: %w", s.error());
  if (auto sent = (*s)->Control(cmd); !sent) {
    return errorx::Wrap(
        "could not send control=" + std::to_string(static_cast<std::uint32_t>(cmd)) + ": %w",
        sent.error());
  }
  // The wait uses the same service handle the control was sent through.
  return waitForState(**s, want, clock);
}

errorx::Error waitForState(Service& s, State want, clockx::Clock& clock) {
  // The deadline is fixed before the first query, so time spent querying counts toward the 10 s.
  const clockx::Time deadline = clock.Now() + kControlTimeout;
  auto status = s.Query();
  if (!status) return errorx::Wrap("could not retrieve service status: %w", status.error());
  while (status->state != want) {
    // The deadline is checked before each timer is made, so a timeout leaves no timer pending;
    // only a time past the deadline fails, so reaching exactly 10 s still gets one more wait.
    if (clock.Now() > deadline) {
      return Fmt("timeout waiting for service to go to state=" +
                 std::to_string(static_cast<std::uint32_t>(want)));
    }
    clockx::Timer wait = clock.NewTimer(kStatusInterval);
    // Blocks until the clock fires the timer; with a manual clock that happens only when the clock
    // is advanced.
    wait.C().Recv();
    status = s.Query();
    if (!status) return errorx::Wrap("could not retrieve service status: %w", status.error());
  }
  return {};
}

namespace {

[[nodiscard]] int Usage(const Platform& p, const std::string& argv0, const std::string& message) {
  *p.err << message << "\n\nusage: " << argv0
         << " <command>\n       where <command> is one of\n"
            "       install, remove, debug, start, stop, pause or continue.\n";
  p.err->flush();
  return 2;
}

// Runs the handler with the service's logger as the process-wide one.
int RunService(const Platform& p, const std::string& name, bool debug) {
  auto logger = p.newLogger(name, debug);
  if (!logger) {
    *p.err << "Failed to open Windows Event Log: " << logger.error().Message() << "\n";
    p.err->flush();
    return 1;
  }
  // Set before the handler runs, so the run error logged below goes to this logger.
  svclog::Set(*logger);
  updaterService handler(p.newUpdates);
  if (auto err = p.run(name, handler, debug)) {
    svclog::Error("Error starting service", err);
    return 1;
  }
  return 0;
}

}  // namespace

int Main(const std::vector<std::string>& args, const Platform& p) {
  const std::string name(kServiceName);
  // This error goes to standard output, not the error stream, and ends with status 1.
  auto inService = p.isService();
  if (!inService) {
    *p.out << "failed to determine if we are running in service: " << inService.error().Message()
           << "\n";
    p.out->flush();
    return 1;
  }
  // Under the control manager the arguments are never read as commands; the handler runs without
  // debug.
  if (*inService) return RunService(p, name, false);

  const std::string argv0 = args.empty() ? std::string("svc") : args[0];
  if (args.size() < 2) return Usage(p, argv0, "no command specified");
  const std::string cmd = Lower(args[1]);
  // debug is checked before the command list and needs no manager.
  if (cmd == "debug") return RunService(p, name, true);

  static const std::string kCommands[] = {"install", "remove", "start",
                                          "stop",    "pause",  "continue"};
  if (std::ranges::find(kCommands, cmd) == std::end(kCommands)) {
    return Usage(p, argv0, "invalid command " + cmd);
  }
  errorx::Error err;
  std::filesystem::path exe;
  if (cmd == "install") {
    auto found = exePath(argv0);
    if (!found) err = found.error();
    exe = found.value_or(std::filesystem::path());
  }
  // When the executable cannot be found, connect is never called: the error is carried as a failed
  // result, so the branch below reports it the same way as a connect failure.
  auto manager = err ? errorx::Result<std::unique_ptr<Manager>>(errorx::Fail(err)) : p.connect();
  if (!manager) {
    err = manager.error();
  } else if (cmd == "install") {
    err = installService(**manager, name, std::string(kDisplayName), exe);
  } else if (cmd == "remove") {
    err = removeService(**manager, name);
  } else if (cmd == "start") {
    err = startService(**manager, name);
  } else if (cmd == "stop") {
    err = controlService(**manager, name, Cmd::kStop, State::kStopped, *p.clock);
  } else if (cmd == "pause") {
    err = controlService(**manager, name, Cmd::kPause, State::kPaused, *p.clock);
  } else {
    err = controlService(**manager, name, Cmd::kContinue, State::kRunning, *p.clock);
  }
  if (err) {
    *p.out << "failed to " << cmd << " " << name << ": " << err.Message() << "\n";
    p.out->flush();
    return 1;
  }
  return 0;
}

}  // namespace svc
