// What both systems' sockets do about the test faults of socket.h.
#pragma once

#include <functional>
#include <optional>

#include "internal/platform/socket.h"

namespace talvoro::platform {

// Whether Send is to fail as on a reset connection.
bool SendsFail();

// With miss_readiness set, stands in for a wait: the time-out (none: until
// the fault is lifted, then kInterrupted so that the caller waits again)
// or woken() (the extra wake-up, polled) ends it. nullopt when the fault is
// not set: the system's wait runs.
std::optional<SocketWait> MissedWait(int timeout_ms, const std::function<bool()>& woken);

}  // namespace talvoro::platform
