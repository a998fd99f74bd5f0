// A byte stream over a connected socket, plain or TLS, that one thread may
// read while another writes. The socket is non-blocking and every wait is a
// wait on the socket (platform/socket.h) on the calling thread: no I/O
// thread, no hand-over per call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/platform/socket.h"

namespace talvoro::ws {

class DialCancel;

using Clock = std::chrono::steady_clock;
// No deadline: wait until the call succeeds, fails or Shutdown() is called.
using Deadline = std::optional<Clock::time_point>;

// The message of every error caused by a deadline passing.
inline constexpr std::string_view kTimeoutText = "i/o timeout";

class Transport {
 public:
  virtual ~Transport() = default;

  // Writes all of data before deadline. written counts the bytes that left
  // (all of them on success): after a failure part-way the stream is cut in
  // the middle of whatever was being written.
  virtual Status Write(std::string_view data, Deadline deadline, std::size_t& written) = 0;

  // Reads what is there (waiting for at least one byte) into buf; 0 means
  // the peer ended the stream.
  virtual Result<std::size_t> ReadSome(char* buf, std::size_t size, Deadline deadline) = 0;

  // Ends both directions at once; a Write or ReadSome in progress on another
  // thread wakes up and fails. Safe from any thread, any number of times.
  virtual void Shutdown() = 0;

  // When bytes of a Write last left (the transport's making before any):
  // a write that a slow peer drains keeps moving this; one that a peer
  // which stopped reading holds does not. Safe from any thread.
  Clock::time_point LastWriteProgress() const {
    return Clock::time_point(Clock::duration(last_write_.load(std::memory_order_relaxed)));
  }

 protected:
  void WriteProgressed() {
    last_write_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

 private:
  std::atomic<Clock::rep> last_write_{Clock::now().time_since_epoch().count()};
};

// Takes socket over (made non-blocking).
Result<std::unique_ptr<Transport>> PlainTransport(platform::Socket socket);

// Takes socket over and runs the TLS client handshake before deadline, given up
// when cancel (may be null) fires: the platform's trust store (SSL_CERT_FILE
// / SSL_CERT_DIR honoured), the certificate checked against host (a name or
// an IP literal), SNI for names. Errors read "tls handshake with <host>:
// ...".
Result<std::unique_ptr<Transport>> TLSTransport(platform::Socket socket, const std::string& host,
                                                Clock::time_point deadline,
                                                const DialCancel* cancel = nullptr);

// The longest one wait of a read or a write lasts before it looks at the
// socket again, deadline or none: a system wait that lost a readiness (a
// peer's close, a reset, a Shutdown) holds the connection up for at most
// this long, never for good. A few system calls a second on an idle
// connection.
inline constexpr std::chrono::seconds kLookAgain{1};

// Waits for a read or a write as WaitSocket does, in waits of at most
// kLookAgain: a read's ends after one (its receive then looks), a write's
// after one that finds an error on the socket. False only once deadline
// has passed; true tells the caller to make its call again.
bool WaitToRetry(const platform::Socket& socket, unsigned events, Deadline deadline);

// Waits for events (platform::kPollIn, kPollOut) on socket until deadline:
// true when something happened (including an error, a hang-up or a
// Shutdown, which the next call will report), false when the deadline
// passed.
bool WaitSocket(const platform::Socket& socket, unsigned events, Deadline deadline);

enum class Waited { kReady, kTimedOut, kCancelled };
// WaitSocket for the dial: it also ends when cancel (may be null) fires,
// even while the socket stays silent.
Waited WaitSocketOrCancel(const platform::Socket& socket, unsigned events, Deadline deadline,
                          const DialCancel* cancel);

}  // namespace talvoro::ws
