#include "app/cmd/kestrow/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace kestrow {
namespace {

// Each case runs in a child process of its own, where signals reach nothing but the code under
// test.
TEST(StopSignalsDeathTest, FirstSignalRequestsAStop) {
  for (int sig : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          auto s = StopSignals::Install();
          if (!s) std::_Exit(1);
          if ((*s)->Requested().TryRecv().has_value() || (*s)->Signal() != 0) std::_Exit(2);
          ::kill(::getpid(), sig);
          (*s)->Requested().Recv();  // returns once closed
          std::_Exit((*s)->Signal() == sig ? 7 : 3);
        },
        ::testing::ExitedWithCode(7), "")
        << sig;
  }
}

TEST(StopSignalsDeathTest, SecondSignalEndsTheProgramAtOnce) {
  EXPECT_EXIT(
      {
        auto s = StopSignals::Install();
        if (!s) std::_Exit(1);
        ::kill(::getpid(), SIGINT);
        (*s)->Requested().Recv();
        // The shutdown hangs; the user presses Ctrl-C again.
        ::kill(::getpid(), SIGINT);
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(130), "stopping at once");
}

}  // namespace
}  // namespace kestrow
