// The test faults of socket.h, shared by both systems' sockets.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "internal/platform/socket.h"
#include "internal/platform/socket_faults.h"

namespace talvoro::platform {
namespace {

std::atomic<bool> miss_readiness{false};
std::atomic<bool> fail_sends{false};

}  // namespace

void SetSocketFaults(const SocketFaults& faults) {
  miss_readiness.store(faults.miss_readiness);
  fail_sends.store(faults.fail_sends);
}

SocketFaults CurrentSocketFaults() {
  return {.miss_readiness = miss_readiness.load(), .fail_sends = fail_sends.load()};
}

bool SendsFail() { return fail_sends.load(std::memory_order_relaxed); }

std::optional<SocketWait> MissedWait(int timeout_ms, const std::function<bool()>& woken) {
  if (!miss_readiness.load(std::memory_order_relaxed)) return std::nullopt;
  using Clock = std::chrono::steady_clock;
  // With a negative timeout_ms this is simply the current time and never ends the loop, since both
  // later uses of until require timeout_ms >= 0.
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    // Polled before the fault and the clock are looked at, so even a time-out of 0 reports a
    // wake-up that has already fired.
    if (woken()) return SocketWait::kWoken;
    if (!miss_readiness.load()) return SocketWait::kInterrupted;  // wait again, for real
    const auto now = Clock::now();
    if (timeout_ms >= 0 && now >= until) return SocketWait::kTimedOut;
    auto step = std::chrono::milliseconds(10);
    if (timeout_ms >= 0) {
      // Rounded up, so the last sleep is never 0 ms: with 0.4 ms left the step is 1 ms, where
      // truncation would spin until the deadline. With 25 ms left it stays 10.
      step = std::min(step, std::chrono::ceil<std::chrono::milliseconds>(until - now));
    }
    std::this_thread::sleep_for(step);
  }
}

}  // namespace talvoro::platform
