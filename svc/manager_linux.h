// The systemd form of the control manager, with its locations open to tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "svc/manager.h"

namespace svc {

struct SystemdOptions {
  std::filesystem::path unitDir = "/etc/systemd/system";
  // The systemctl program and any leading arguments (a test passes a script of its own).
  std::vector<std::string> systemctl = {"systemctl"};
};

std::unique_ptr<Manager> NewSystemdManager(SystemdOptions options);

// The unit file that runs exe as the service.
std::string UnitFile(const ServiceConfig& config);

}  // namespace svc
