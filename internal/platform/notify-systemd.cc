/*
 * Forwards state texts and the watchdog query to libsystemd.
 */
#include <systemd/sd-daemon.h>

#include <cstdint>

#include "internal/platform/notify.h"

namespace talvoro::platform {

// The 0 keeps NOTIFY_SOCKET set, so later calls still find it.
void Notify(const std::string& state) { (void)sd_notify(0, state.c_str()); }

void NotifyStarted() {}

void NotifyPaused(bool) {}

std::chrono::microseconds WatchdogInterval() {
  uint64_t usec = 0;
  // An error (negative) also counts as no watchdog.
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

}  // namespace talvoro::platform
