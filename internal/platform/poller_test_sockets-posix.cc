/*
 * Makes connected Unix stream pairs that are non-blocking from the start, so an empty or full
 * socket returns at once instead of hanging the test.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "internal/platform/poller_test_sockets.h"

namespace talvoro::platform::testing {

std::optional<std::pair<PollSocket, PollSocket>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::nullopt;
  }
  return std::make_pair(PollSocket{fds[0]}, PollSocket{fds[1]});
}

bool SendBytes(PollSocket s, size_t n) {
  const std::vector<char> bytes(n, 'x');
  // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE.
  return ::send(static_cast<int>(s), bytes.data(), n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

size_t Drain(PollSocket s) {
  size_t total = 0;
  char buf[4096];
  // Ends at 0 (peer closed) or -1 (emptied, or an error).
  for (ssize_t got; (got = ::recv(static_cast<int>(s), buf, sizeof buf, 0)) > 0;) {
    total += static_cast<size_t>(got);
  }
  return total;
}

void CloseSocket(PollSocket s) { ::close(static_cast<int>(s)); }

}  // namespace talvoro::platform::testing
