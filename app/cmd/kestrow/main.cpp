// kestrow: the headless command-line client of Vantoro Kestrow. See args.h for the commands.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/cmd/kestrow/args.h"
#include "app/cmd/kestrow/placeholders.h"
#include "app/cmd/kestrow/session.h"
#include "app/cmd/kestrow/stop_signals.h"
#include "app/cmd/kestrow/sync_command.h"
#include "app/cmd/kestrow/system.h"

namespace {

// Prints the command's text on stdout and returns kExitOk, or prints the error after "kestrow: "
// on stderr and returns kExitFailure.
int RunPath(const kestrow::PathCommand& cmd) {
  auto out = kestrow::RunPathCommand(cmd);
  if (!out) {
    std::fprintf(stderr, "kestrow: %s\n", out.error().Message().c_str());
    return kestrow::kExitFailure;
  }
  std::fputs(out->c_str(), stdout);
  return kestrow::kExitOk;
}

int RunSyncCommand(const kestrow::SyncCommand& cmd) {
  // Before any thread exists, so that every thread inherits the blocked stop signals.
  auto signals = kestrow::StopSignals::Install();
  if (!signals) {
    std::fprintf(stderr, "kestrow: %s\n", signals.error().Message().c_str());
    return kestrow::kExitFailure;
  }
  kestrow::SyncOptions options;
  options.start = kestrow::StartUserSession;
  options.stop = (*signals)->Requested();
  // The lambda holds the raw pointer, which stays valid because signals outlives the RunSync call
  // below.
  options.stopSignal = [s = signals->get()] { return s->Signal(); };
  options.out = stdout;
  options.terminal = kestrow::SetUpTerminal();
  // tokenEnv is kept in a local so that the c_str pointer handed to options stays valid for the
  // whole RunSync call.
  const auto tokenEnv = kestrow::GetEnv(kestrow::kTokenEnv);
  options.tokenEnv = tokenEnv ? tokenEnv->c_str() : nullptr;
  return kestrow::RunSync(cmd, options);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = kestrow::Arguments(argc, argv);
  auto command = kestrow::Parse(args);
  // Parse yields an Exit for help text and usage errors; its text goes to stdout only when the
  // code is kExitOk, else to stderr.
  if (auto* exit = std::get_if<kestrow::Exit>(&command)) {
    std::fputs(exit->text.c_str(), exit->code == kestrow::kExitOk ? stdout : stderr);
    return exit->code;
  }
  if (auto* path = std::get_if<kestrow::PathCommand>(&command)) return RunPath(*path);
  // Whatever is neither an Exit nor a PathCommand is run as a sync command.
  return RunSyncCommand(std::get<kestrow::SyncCommand>(command));
}
