// Connected socket pairs for the poller's tests, made the system's way.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "internal/platform/poller.h"

namespace talvoro::platform::testing {

// Two connected stream sockets, or nullopt.
std::optional<std::pair<PollSocket, PollSocket>> SocketPair();
// Sends n bytes; whether all left.
bool SendBytes(PollSocket s, size_t n);
// Reads what is there without waiting; the count.
size_t Drain(PollSocket s);
void CloseSocket(PollSocket s);

}  // namespace talvoro::platform::testing
