// The command line of the svc program and the commands it runs.
//
// Main decides between the two faces: started by the control manager it runs the service;
// started from a command line it runs one command (install, remove, debug, start, stop, pause,
// continue; any case). Usage errors exit with status 2, failed commands with status 1 after one
// line "failed to <command> <service>: <error>" on standard output.
//
// The command functions return errors with the texts users see; the waiting of stop, pause and
// continue (a status query every 300 ms, at most 10 s) runs on the given clock.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "svc/internal/log/log.h"
#include "svc/manager.h"
#include "svc/service.h"
#include "x/clockx/clockx.h"
#include "x/errorx/errorx.h"

namespace svc {

// The own executable from the first program argument: made absolute; a file is taken, a folder
// is an error ("<path> is directory"); a path without extension is also tried with ".exe".
errorx::Result<std::filesystem::path> exePath(const std::string& argv0);

errorx::Error installService(Manager& m, const std::string& name, const std::string& displayName,
                             const std::filesystem::path& exe);
errorx::Error removeService(Manager& m, const std::string& name);
errorx::Error startService(Manager& m, const std::string& name);
// Queries the service every 300 ms until it reports the wanted state; fails after 10 s with
// "timeout waiting for service to go to state=<state>".
errorx::Error waitForState(Service& s, State want, clockx::Clock& clock);
// Sends the control and waits until the service reports the wanted state.
errorx::Error controlService(Manager& m, const std::string& name, Cmd cmd, State want,
                             clockx::Clock& clock);

// What Main needs from the platform; tests replace parts of it.
struct Platform {
  std::function<errorx::Result<bool>()> isService;
  std::function<errorx::Result<std::unique_ptr<Manager>>()> connect;
  // Runs the service's handler under the name until it ends: through the control manager, or,
  // with debug, through the console emulation of it.
  std::function<errorx::Error(const std::string& name, updaterService& handler, bool debug)> run;
  // The service's logger: the event log, or in debug mode the console.
  std::function<errorx::Result<std::shared_ptr<svclog::Logger>>(const std::string& name,
                                                                bool debug)>
      newLogger;
  clockx::Clock* clock = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  UpdatesFactory newUpdates;
};

// The real platform: this machine's control manager, event log, clock and console, running
// the given Updates.
Platform DefaultPlatform(UpdatesFactory newUpdates);

// The program: returns the exit status.
int Main(const std::vector<std::string>& args, const Platform& platform);

}  // namespace svc
