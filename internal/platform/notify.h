// Service notifications to the service manager: to systemd (sd_notify)
// readiness, stopping, the watchdog; outside systemd (no NOTIFY_SOCKET)
// nothing is sent. On Windows, to the Service Control Manager when the
// process runs as its service (service.h): running once started, stopping
// with the stop; nothing otherwise.
#pragma once

#include <chrono>
#include <string>

namespace talvoro::platform {

// Sends state ("READY=1", "STOPPING=1\nSTATUS=...", "WATCHDOG=1"); a
// failure is ignored: the notification is a courtesy to the manager.
void Notify(const std::string& state);

// The start is over: the configuration loaded and the start-up sweep done.
// A manager that waits for it to count the service as running (Windows's)
// is told now; systemd heard READY=1 before the sweep and hears nothing new.
void NotifyStarted();

// The owner's pause has taken effect (the channel closed), or the owner
// resumed. A manager that shows a paused service (Windows's) is told: Paused,
// or Running again; systemd hears nothing.
void NotifyPaused(bool paused);

// The watchdog interval the service manager asked of this process, or zero
// when it asked for none.
std::chrono::microseconds WatchdogInterval();

}  // namespace talvoro::platform
