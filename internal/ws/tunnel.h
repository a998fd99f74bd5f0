// A TCP connection to a target through a proxy (HTTP CONNECT or SOCKS5),
// set up by libcurl and handed over as a plain connected socket.
#pragma once

#include <chrono>
#include <string>

#include "internal/errors/error.h"
#include "internal/platform/socket.h"
#include "internal/proxy/proxy.h"

namespace talvoro::ws {

class DialCancel;

// Opens a tunnel through proxy to host:port, all within timeout, and returns
// the connected socket: bytes written to it reach the target. Blocks the
// calling thread; cancel (may be null) ends the wait at any step, the
// proxy's name lookup included ("proxy <proxy>: cancelled"). Error texts
// name the proxy without its credentials.
Result<platform::Socket> OpenTunnel(const proxy::Proxy& proxy, const std::string& host, int port,
                            std::chrono::milliseconds timeout,
                            const DialCancel* cancel = nullptr);

}  // namespace talvoro::ws
