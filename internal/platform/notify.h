// Service notifications to systemd (sd_notify): readiness, stopping, the
// watchdog. Outside systemd (no NOTIFY_SOCKET) nothing is sent.
#pragma once

#include <chrono>
#include <string>

namespace talvoro::platform {

// Sends state ("READY=1", "STOPPING=1\nSTATUS=...", "WATCHDOG=1"); a
// failure is ignored: the notification is a courtesy to the manager.
void Notify(const std::string& state);

// The watchdog interval the service manager asked of this process, or zero
// when it asked for none.
std::chrono::microseconds WatchdogInterval();

}  // namespace talvoro::platform
