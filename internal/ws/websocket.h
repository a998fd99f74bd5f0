// WebSocket client (RFC 6455, client side, no extensions).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace talvoro::ws {

struct Message {
  bool binary = false;
  std::string data;
};

// One open connection. Thread rules: at most one Read and one WriteText may
// be in progress at a time (callers serialize their writers); Close may be
// called from any thread at any time, any number of times.
class Conn {
 public:
  virtual ~Conn() = default;

  // Writes one whole text message: masked frames carrying at most 4096 bytes
  // each. Blocks without a time-out until the data are written or the
  // connection fails or is closed. Once a write has failed, every later one
  // fails at once with the same error, and the connection is over: the
  // network connection is shut down, and a Read in progress or to come
  // fails with that write's error. After a close frame has been sent
  // (answering the server's), every later write fails too.
  virtual Status WriteText(std::string_view data) = 0;

  // Writes several whole text messages in order, each framed exactly as
  // WriteText frames it, with as few system calls as their size allows: the
  // frames go out in batches of up to kWriteBatchBytes, one transport write
  // each. The reader's pong or close may go between two batches (which
  // always end with a whole frame), never inside one. written counts the
  // messages that went out whole before a failure (all of them on success).
  // The same blocking and failure rules as WriteText.
  virtual Status WriteTexts(std::span<const std::string_view> messages,
                            std::size_t& written) = 0;

  // Reads the next whole message, text or binary, of any size. Pings are
  // answered with pongs and a close frame is echoed (same code, no reason;
  // an empty one with an empty one) by the client itself while it reads,
  // each reply given up after 1 s. Fails on a close frame ("websocket:
  // close 1000 (normal)"), a network failure, a protocol violation (answered
  // with close 1002 saying what was wrong) or Close().
  virtual Result<Message> Read() = 0;

  // Closes the network connection at once, without a close frame. A Read or
  // WriteText in progress fails.
  virtual void Close() = 0;

  // Sends a close frame with code and no reason, then closes the network
  // connection as Close does. The frame is given up after 1 s (a write in
  // progress on a full socket, a server that stops reading). Call it
  // between whole messages, with the caller's write lock held.
  virtual void CloseWithCode(int code) = 0;

  // When bytes of a write last reached the network (the connection's
  // opening before any): whether a blocked writer is being drained, however
  // slowly, or held. Safe from any thread.
  virtual std::chrono::steady_clock::time_point LastWriteProgress() const = 0;
};

// The most bytes of frames WriteTexts puts into one transport write (a
// single frame larger than this goes alone).
inline constexpr std::size_t kWriteBatchBytes = 64 * 1024;

inline constexpr std::chrono::seconds kDialTimeout{45};

// Dials a ws:// or wss:// address: proxy from the environment (HTTP CONNECT
// or SOCKS5), TLS with the platform's trust store and host-name check, then
// the opening handshake. Everything together is bounded by timeout, and a
// stop requested on cancel (before or during the dial) ends it at whatever
// step it is, with an error that ends in "cancelled" ("dial tcp h:p:
// cancelled", "tls handshake with h: cancelled", "websocket handshake:
// cancelled", ...). Errors: "malformed ws or wss URL", "websocket: bad
// handshake", "proxy: unknown scheme: x", time-outs and network errors.
Result<std::shared_ptr<Conn>> Dial(const std::string& url,
                                   std::chrono::milliseconds timeout = kDialTimeout,
                                   std::stop_token cancel = {});

}  // namespace talvoro::ws
