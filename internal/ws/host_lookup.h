// Host name resolution with a deadline.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace talvoro::ws {

// The numeric addresses of host ("127.0.0.1", "::1"), in the resolver's
// order. getaddrinfo cannot be interrupted, so the lookup runs on a thread
// of its own; when the time-out passes or a stop is requested on cancel
// first, that thread is left to finish on its own and its answer is thrown
// away ("lookup <host>: cancelled" for the stop).
Result<std::vector<std::string>> ResolveHost(const std::string& host,
                                             std::chrono::milliseconds timeout,
                                             std::stop_token cancel = {});

}  // namespace talvoro::ws
