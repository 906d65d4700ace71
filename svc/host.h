// Running the service's handler under the platform's control manager.
#pragma once

#include <string>

#include "svc/service.h"
#include "x/errorx/errorx.h"

namespace svc {

// Whether the control manager started this process as the service.
errorx::Result<bool> isService();

// Runs the handler until Execute returns. Under the control manager its requests and status
// reports go through the manager; with debug the console stands in for it (Ctrl+C stops the
// service). On Linux the signals SIGTERM and SIGINT stop, SIGUSR1 pauses and SIGUSR2 continues
// in both modes, and statuses are sent to systemd when it listens.
errorx::Error runHandler(const std::string& name, updaterService& handler, bool debug);

// Blocks the signals runHandler takes over; call first thing in main, before any thread
// exists, so that no thread receives them instead. Does nothing on Windows.
void prepareSignals();

}  // namespace svc
