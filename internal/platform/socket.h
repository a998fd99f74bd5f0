// TCP client sockets as the WebSocket client uses them: a non-blocking
// connect, waits for readiness beside a wake-up, send and receive, a
// shutdown that wakes every wait, name lookup and the system's error texts.
// socket-posix.cc (BSD sockets, poll, an eventfd) and socket-win32.cc
// (Winsock, started once per process; select; a loopback UDP socket as the
// wake-up) implement it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/platform/poller.h"

namespace talvoro::platform {

// PollSocket (poller.h) is the system's number of a socket; this one names
// none (-1 on POSIX, INVALID_SOCKET on Windows).
inline constexpr PollSocket kNoSocket = -1;

// The calling thread's last socket error (errno; WSAGetLastError), setting
// it to none, and the system's text for one ("Connection refused").
int LastSocketError();
void ClearSocketError();
std::string SocketErrorText(int err);

// Closes a socket number that nobody owns (one libcurl hands back).
void CloseSocket(PollSocket s);

// Something a wait can watch beside a socket that becomes readable once
// Fire is called and stays readable from then on.
class Wake {
 public:
  // Fails with the system's text.
  static Result<std::unique_ptr<Wake>> Create();
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // Any thread, any number of times; never blocks, and on POSIX is safe in
  // a signal handler.
  void Fire() noexcept;
  // For a wait (Socket::Wait) or libcurl's extra descriptors.
  PollSocket handle() const { return handle_; }

 private:
  explicit Wake(PollSocket handle) : handle_(handle) {}
  PollSocket handle_;
};

enum class SocketWait {
  kReady,        // the socket can go on (or has an error the next call reports)
  kWoken,        // the extra wake-up fired
  kTimedOut,     // timeout_ms passed (possibly a little early: check the clock)
  kInterrupted,  // a signal came first: wait again
};

// One stream socket, owned: closed when destroyed. While one thread reads
// and another writes, a third may call Shutdown.
class Socket {
 public:
  Socket();
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Takes over s, a connected stream socket (the proxy tunnel's).
  static Result<Socket> Adopt(PollSocket s);

  // A non-blocking socket for address (numeric IPv4 or IPv6) with a connect
  // to it started. in_progress tells whether it still runs: then Wait for
  // kPollOut and ask ConnectError. Fails with the system's text.
  static Result<Socket> StartConnect(const std::string& address, int port, bool& in_progress);
  // After a connect finished (Wait said ready): 0 when it succeeded, else
  // the socket error.
  int ConnectError() const;

  bool valid() const;
  // The system's number, for OpenSSL and libcurl.
  PollSocket get() const;
  // Gives the socket up without closing it.
  PollSocket Release();

  // Fails with the system's text.
  Status SetNonBlocking();
  // Small writes go out at once (no Nagle delay); failure is harmless.
  void SetNoDelay();

  // Bytes sent or received (0 from Receive: the peer ended the stream); -1
  // with error 0 when the call would block (Wait, then call again), -1 with
  // the socket error otherwise. A send never raises SIGPIPE.
  long Send(const char* data, std::size_t size, int& error);
  long Receive(char* buf, std::size_t size, int& error);

  // Waits up to timeout_ms (-1: no limit) until the socket is ready for
  // events (kPollIn, kPollOut), Shutdown was called, or wake (kNoSocket:
  // none) fired.
  SocketWait Wait(unsigned events, int timeout_ms, PollSocket wake) const;

  // Ends both directions at once: every Wait in progress on another thread
  // returns, and the calls that follow fail. Any thread, any number of
  // times.
  void Shutdown();

 private:
  struct State;
  explicit Socket(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Faults that a test lays on every Socket of the process, to show what the
// code above the sockets does when the system lets it down. None are set
// unless a test sets them; the WebSocket tests do, through their own
// sockets only (the test doubles use other sockets).
struct SocketFaults {
  // Wait reports neither the socket's readiness nor its Shutdown, as a wait
  // that lost them would: only its time-out or the extra wake-up end it
  // (a wait without a time-out ends once the fault is lifted).
  bool miss_readiness = false;
  // Send fails as on a connection that the peer reset.
  bool fail_sends = false;
};
void SetSocketFaults(const SocketFaults& faults);
SocketFaults CurrentSocketFaults();

// The numeric addresses of host ("127.0.0.1", "::1") in the resolver's
// order; the resolver's text on failure ("Name or service not known"), "no
// address" when it gave none. Blocks for as long as the resolver takes.
Result<std::vector<std::string>> LookupHost(const std::string& host);

}  // namespace talvoro::platform
