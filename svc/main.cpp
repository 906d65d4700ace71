// svc: the updater service program. Started by the control manager it runs the service;
// started from a command line it runs one of the commands install, remove, debug, start, stop,
// pause and continue.
#include <string>
#include <vector>

#include "common/version/version.h"
#include "svc/commands.h"
#include "svc/host.h"

int main(int argc, char** argv) {
  svc::prepareSignals();
  version::Init();
  std::vector<std::string> args(argv, argv + argc);
  return svc::Main(args, svc::DefaultPlatform(svc::DefaultUpdates()));
}
