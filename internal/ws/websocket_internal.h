// Between the dial and the frame layer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/ws/transport.h"
#include "internal/ws/websocket.h"

namespace talvoro::ws {

// Whether the server's answer head (status line and header lines separated
// by CRLF, without the blank line) switches to the WebSocket protocol: status
// 101, "Upgrade" listing websocket, "Connection" listing upgrade (names and
// tokens in any letter case), and exactly one "Sec-WebSocket-Accept", equal
// to accept (the value the request's key asks for).
bool IsUpgrade(std::string_view head, const std::string& accept);

// The reader's buffer starts with this many bytes (or as many as arrived
// early, when more) and grows only when a frame head does not fit.
inline constexpr std::size_t kReadChunk = 64 * 1024;

// A connection on transport, right after a successful opening handshake;
// early holds the bytes that arrived after the handshake's head (the start
// of the first frames). read_buffer_size (at least 1) replaces kReadChunk
// where a smaller buffer is wanted: the fuzz target, where it makes the
// buffer's growth and shifting everyday events and saves the allocation of
// 64 KiB per input.
std::shared_ptr<Conn> NewConn(std::unique_ptr<Transport> transport, std::string early,
                              std::size_t read_buffer_size = kReadChunk);

}  // namespace talvoro::ws
