// Between the dial and the frame layer.
#pragma once

#include <memory>
#include <string>

#include "internal/ws/transport.h"
#include "internal/ws/websocket.h"

namespace talvoro::ws {

// A connection on transport, right after a successful opening handshake;
// early holds the bytes that arrived after the handshake's head (the start
// of the first frames).
std::shared_ptr<Conn> NewConn(std::unique_ptr<Transport> transport, std::string early);

}  // namespace talvoro::ws
