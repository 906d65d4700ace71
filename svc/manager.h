// The service control manager as the commands see it: a named service that can be created,
// opened, deleted, started, sent controls and queried, and its event-log source.
//
// Windows: the local service control manager and the Application event log's source key.
// Linux: systemd, through a unit file and systemctl; pause and continue reach the running
// service as the signals SIGUSR1 and SIGUSR2, and its reported state comes from systemd's
// ActiveState and the status text the service sends ("paused").
//
// Handles belong to the calling thread; all handles are closed by their destructors.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "svc/service.h"
#include "x/errorx/errorx.h"

namespace svc {

struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::filesystem::path executable;  // started without arguments, automatically at boot
};

class Service {
 public:
  virtual ~Service() = default;
  virtual errorx::Result<void> Delete() = 0;
  virtual errorx::Result<void> Start(std::span<const std::string> args) = 0;
  virtual errorx::Result<void> Control(Cmd cmd) = 0;
  virtual errorx::Result<Status> Query() = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Fails when no service of that name is installed.
  virtual errorx::Result<std::unique_ptr<Service>> Open(const std::string& name) = 0;
  virtual errorx::Result<std::unique_ptr<Service>> Create(const ServiceConfig& config) = 0;
  // Registers the name as an event source (types error, warning and information).
  virtual errorx::Result<void> InstallEventSource(const std::string& name) = 0;
  virtual errorx::Result<void> RemoveEventSource(const std::string& name) = 0;
};

// The local control manager.
errorx::Result<std::unique_ptr<Manager>> ConnectManager();

}  // namespace svc
