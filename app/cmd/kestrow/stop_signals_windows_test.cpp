// Ctrl-C and Ctrl-Break through the console, as a user at a Windows console sends them.
#include <gtest/gtest.h>
#include <windows.h>

#include <csignal>
#include <cstdlib>

#include "app/cmd/kestrow/stop_signals.h"
#include "app/cmd/kestrow/system.h"

namespace kestrow {
namespace {

// Sends the event to every process of this console, this one among them.
bool Send(DWORD event) {
  return GenerateConsoleCtrlEvent(event, 0) != 0;
}

HANDLE gProbeArrived = nullptr;

BOOL WINAPI SwallowProbe(DWORD) {
  SetEvent(gProbeArrived);
  return TRUE;
}

// Why console control events cannot be sent to this process ("" where they can): it needs a
// console that delivers them (Wine without a display has none).
std::string NoConsoleEventsReason() {
  static const std::string reason = [] {
    if (GetConsoleWindow() == nullptr) AllocConsole();
    gProbeArrived = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(&SwallowProbe, TRUE);
    std::string out;
    if (!Send(CTRL_BREAK_EVENT)) {
      out = "this console does not deliver control events: " + WindowsErrorText(GetLastError());
    } else if (WaitForSingleObject(gProbeArrived, 10000) != WAIT_OBJECT_0) {
      out = "a control event sent to this console did not arrive";
    }
    SetConsoleCtrlHandler(&SwallowProbe, FALSE);
    return out;
  }();
  return reason;
}

TEST(StopSignalsWindowsTest, ConsoleEventsRequestAStopWithTheirSignal) {
  if (auto why = NoConsoleEventsReason(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    DWORD event;
    int signal;
  };
  for (const Case& c :
       {Case{"CtrlC", CTRL_C_EVENT, SIGINT}, Case{"CtrlBreak", CTRL_BREAK_EVENT, SIGTERM}}) {
    auto s = StopSignals::Install();
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_FALSE((*s)->Requested().TryRecv().has_value()) << c.name;
    EXPECT_EQ((*s)->Signal(), 0) << c.name;
    ASSERT_TRUE(Send(c.event)) << c.name << ": " << WindowsErrorText(GetLastError());
    (*s)->Requested().Recv();  // returns once closed
    EXPECT_EQ((*s)->Signal(), c.signal) << c.name;
  }
  // With no StopSignals left, the handler is gone: a second Install works again.
  auto again = StopSignals::Install();
  EXPECT_TRUE(again) << again.error().Message();
}

TEST(StopSignalsWindowsTest, OnlyOneWatchesAtATime) {
  auto first = StopSignals::Install();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(StopSignals::Install());
}

TEST(StopSignalsWindowsDeathTest, SecondCtrlCEndsTheProgramAtOnce) {
  if (auto why = NoConsoleEventsReason(); !why.empty()) GTEST_SKIP() << why;
  EXPECT_EXIT(
      {
        auto s = StopSignals::Install();
        if (!s) std::_Exit(1);
        if (!Send(CTRL_C_EVENT)) std::_Exit(2);
        (*s)->Requested().Recv();
        // The shutdown hangs; the user presses Ctrl-C again.
        Send(CTRL_C_EVENT);
        Sleep(INFINITE);
      },
      ::testing::ExitedWithCode(130), "stopping at once");
}

}  // namespace
}  // namespace kestrow
