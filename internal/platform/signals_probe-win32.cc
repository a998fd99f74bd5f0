// Test program for signals_win32_test.sh: installs the stop signals, says
// "ready" on standard output, then writes the name of each of the first two
// signals that arrive (within 60 s each), one a line, and ends with 0.
#include <chrono>
#include <string>

#include "internal/platform/platform.h"
#include "internal/platform/signals.h"

int main() {
  using namespace talvoro::platform;
  auto signals = StopSignals::Install();
  if (!signals) {
    (void)WriteAll(kStderrFd, signals.error().message() + "\n");
    return 1;
  }
  (void)WriteAll(kStdoutFd, "ready\n");
  for (int i = 0; i < 2; ++i) {
    const int sig = (*signals)->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    if (sig == 0) {
      (void)WriteAll(kStdoutFd, "timeout\n");
      return 1;
    }
    (void)WriteAll(kStdoutFd, SignalName(sig) + "\n");
  }
  return 0;
}
