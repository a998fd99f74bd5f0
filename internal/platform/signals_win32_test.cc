// The console's control events as stop signals on Windows.
#include <windows.h>

#include <chrono>

#include <gtest/gtest.h>

#include "internal/platform/signals.h"
#include "internal/platform/signals_win32.h"

namespace talvoro::platform {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

TEST(SignalsWin32Test, Names) {
  EXPECT_EQ(SignalName(2), "SIGINT");
  EXPECT_EQ(SignalName(15), "SIGTERM");
  EXPECT_EQ(SignalName(21), "SIGBREAK");
  EXPECT_EQ(SignalName(9), "signal 9");
}

// Each console event by mode: a service ignores a sign-out (any user's),
// a console program stops on it; a shut-down after the manager's
// Preshutdown stop is that stop still, not a second signal.
TEST(SignalsWin32Test, ConsoleEventsByMode) {
  struct Case {
    const char* name;
    DWORD event;
    bool service;
    bool service_stop;
    win::ConsoleEventAction want;
  };
  const Case cases[] = {
      {"ctrl-c", CTRL_C_EVENT, false, false, {true, 2, false}},
      {"ctrl-break", CTRL_BREAK_EVENT, false, false, {true, 21, false}},
      {"close", CTRL_CLOSE_EVENT, false, false, {true, 15, true}},
      {"logoff", CTRL_LOGOFF_EVENT, false, false, {true, 15, true}},
      {"shutdown", CTRL_SHUTDOWN_EVENT, false, false, {true, 15, true}},
      {"service ctrl-c", CTRL_C_EVENT, true, false, {true, 2, false}},
      {"service logoff", CTRL_LOGOFF_EVENT, true, false, {true, 0, false}},
      {"service logoff while stopping", CTRL_LOGOFF_EVENT, true, true, {true, 0, false}},
      {"service shutdown first", CTRL_SHUTDOWN_EVENT, true, false, {true, 15, true}},
      {"service shutdown after preshutdown", CTRL_SHUTDOWN_EVENT, true, true, {true, 0, true}},
      {"service close after stop", CTRL_CLOSE_EVENT, true, true, {true, 0, true}},
      {"other", 7, false, false, {false, 0, false}},
      {"service other", 7, true, false, {false, 0, false}},
  };
  for (const Case& c : cases) {
    const win::ConsoleEventAction got = win::ConsoleEventActionFor(c.event, c.service, c.service_stop);
    EXPECT_EQ(got.handled, c.want.handled) << c.name;
    EXPECT_EQ(got.sig, c.want.sig) << c.name;
    EXPECT_EQ(got.hold, c.want.hold) << c.name;
  }
}

TEST(SignalsWin32Test, CtrlCAndCtrlBreakArriveInOrder) {
  // Events go to the processes of a console: one of our own when the test
  // runs without one.
  if (::GetConsoleWindow() == nullptr) ::AllocConsole();
  auto signals = StopSignals::Install();
  ASSERT_TRUE(signals) << signals.error().message();
  // Nothing has arrived yet.
  EXPECT_EQ((*signals)->Wait(Clock::now()), 0);
  // Group 0: every process of the console, this one included; Ctrl-C is
  // delivered to a process that has not disabled it.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    // Wine without a console sends none; signals_win32_test.sh checks
    // the events Wine does deliver.
    GTEST_SKIP() << "no console events here: " << ::GetLastError();
  }
  EXPECT_EQ((*signals)->Wait(Clock::now() + seconds(20)), 2);
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0));
  EXPECT_EQ((*signals)->Wait(Clock::now() + seconds(20)), 21);
  // A second Ctrl-C is a second arrival, not lost in the first.
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  EXPECT_EQ((*signals)->Wait(Clock::now() + seconds(20)), 2);
  EXPECT_EQ((*signals)->Wait(Clock::now() + seconds(20)), 2);
  // Once the object is gone, an event is ignored rather than ending the
  // process.
  signals->reset();
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  ::Sleep(500);
}

}  // namespace
}  // namespace talvoro::platform
