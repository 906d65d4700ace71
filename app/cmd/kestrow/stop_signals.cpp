#include "app/cmd/kestrow/stop_signals.h"

#include <cstdio>
#include <cstdlib>

namespace kestrow {

void StopSignals::request(int signal) {
  if (signal_.exchange(signal) == 0) {
    requested_.Close();
    return;
  }
  // A second request while the shutdown runs: the user does not want to wait for it.
  std::fputs("kestrow: stopping at once\n", stderr);
  std::fflush(stderr);
  std::_Exit(130);
}

}  // namespace kestrow
