// The console's control events as stop signals on Windows.
#include <windows.h>

#include <chrono>

#include <gtest/gtest.h>

#include "internal/platform/signals.h"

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
