// Polls a condition until it holds, for the tests that wait for another
// thread or process to get somewhere.
#pragma once

#include <chrono>
#include <thread>

namespace talvoro::testing {

// Generous: only a failing test waits it out, and a loaded machine (a
// sanitizer build, two cores shared by several suites) must not fail one.
inline constexpr std::chrono::milliseconds kEventually{120000};

// Calls cond every 20 ms until it returns true (then true) or timeout has
// passed (then false).
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds timeout = kEventually) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace talvoro::testing
