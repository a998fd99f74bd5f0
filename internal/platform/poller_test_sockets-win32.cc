/*
 * Builds a pair by connecting two TCP sockets through a short-lived loopback listener, then makes
 * both non-blocking so that Drain stops when the data runs out. SocketPair also starts Winsock, so
 * it has to run before the other helpers.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <vector>

#include "internal/platform/poller_test_sockets.h"

namespace talvoro::platform::testing {
namespace {

// Winsock started for the test program's whole life.
struct Started {
  Started() {
    WSADATA data{};
    ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  bool ok = false;
};

bool NonBlocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

}  // namespace

// A loopback TCP connection: Windows has no socketpair.
std::optional<std::pair<PollSocket, PollSocket>> SocketPair() {
  // Initialized at the first call; later calls reuse its result.
  static const Started started;
  if (!started.ok) return std::nullopt;
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so bind picks a free one; getsockname writes it into addr for connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  SOCKET a = INVALID_SOCKET;
  SOCKET b = INVALID_SOCKET;
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
      ::listen(listener, 1) == 0) {
    a = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // One thread can do both ends: the listen backlog completes the connection before accept takes
    // it. Both calls rely on the sockets still blocking.
    if (a != INVALID_SOCKET &&
        ::connect(a, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      b = ::accept(listener, nullptr, nullptr);
    }
  }
  ::closesocket(listener);
  // A valid b implies a connected a, so NonBlocking gets no invalid socket.
  if (b == INVALID_SOCKET || !NonBlocking(a) || !NonBlocking(b)) {
    if (a != INVALID_SOCKET) ::closesocket(a);
    if (b != INVALID_SOCKET) ::closesocket(b);
    return std::nullopt;
  }
  return std::make_pair(static_cast<PollSocket>(a), static_cast<PollSocket>(b));
}

bool SendBytes(PollSocket s, size_t n) {
  const std::vector<char> bytes(n, 'x');
  return ::send(static_cast<SOCKET>(s), bytes.data(), static_cast<int>(n), 0) ==
         static_cast<int>(n);
}

size_t Drain(PollSocket s) {
  size_t total = 0;
  char buf[4096];
  for (int got; (got = ::recv(static_cast<SOCKET>(s), buf, sizeof buf, 0)) > 0;) {
    total += static_cast<size_t>(got);
  }
  return total;
}

void CloseSocket(PollSocket s) { ::closesocket(static_cast<SOCKET>(s)); }

}  // namespace talvoro::platform::testing
