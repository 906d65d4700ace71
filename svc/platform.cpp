/*
 * Builds the default Platform. Every hook forwards to the real implementation (service detection,
 * manager connection, handler runner), uses the real clock and the standard streams, and takes the
 * caller's UpdatesFactory by move.
 */
#include <iostream>

#include "svc/commands.h"
#include "svc/host.h"

namespace svc {

Platform DefaultPlatform(UpdatesFactory newUpdates) {
  return Platform{
      .isService = [] { return isService(); },
      .connect = [] { return ConnectManager(); },
      .run = [](const std::string& name, updaterService& handler,
                bool debug) { return runHandler(name, handler, debug); },
      .newLogger = [](const std::string& name,
                      bool debug) -> errorx::Result<std::shared_ptr<svclog::Logger>> {
        // Debug runs log to the console. Otherwise the logger writes to the event log under the
        // given name.
        if (debug) return svclog::NewConsoleLogger();
        return svclog::NewEventLogger(name);
      },
      .clock = &clockx::Real(),
      .out = &std::cout,
      .err = &std::cerr,
      .newUpdates = std::move(newUpdates),
  };
}

}  // namespace svc
