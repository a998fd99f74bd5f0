// BSD sockets: poll(2) for the waits, an eventfd for the wake-up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "internal/platform/socket.h"
#include "internal/platform/socket_faults.h"

namespace talvoro::platform {

// Keeps waiting apart from transfer: Send and Receive report a transfer that would block as -1
// with error 0, and Wait then polls the socket together with an optional wake-up descriptor. A
// connection begins in StartConnect, which takes numeric addresses only, so names go through
// LookupHost first. If it is left in progress, ConnectError tells how it ended once the socket
// polls writable. Socket::State owns the descriptor and closes it unless Release has taken it out.
int LastSocketError() { return errno; }
void ClearSocketError() { errno = 0; }
std::string SocketErrorText(int err) { return std::generic_category().message(err); }

void CloseSocket(PollSocket s) { ::close(static_cast<int>(s)); }

Result<std::unique_ptr<Wake>> Wake::Create() {
  // The counter starts at 0, so the descriptor is not readable until the first Fire.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(SocketErrorText(errno));
  return std::unique_ptr<Wake>(new Wake(fd));
}

Wake::~Wake() { ::close(static_cast<int>(handle_)); }

void Wake::Fire() noexcept {
  // An eventfd takes an 8-byte integer; a shorter write fails with EINVAL.
  const std::uint64_t one = 1;
  // Async-safe and never blocking; a counter that is already set keeps the
  // descriptor readable (nobody reads it), which is all that matters.
  (void)!::write(static_cast<int>(handle_), &one, sizeof one);
}

struct Socket::State {
  int fd = -1;
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

Socket::Socket() = default;
Socket::Socket(std::unique_ptr<State> state) : state_(std::move(state)) {}
Socket::~Socket() = default;
Socket::Socket(Socket&& other) noexcept = default;
Socket& Socket::operator=(Socket&& other) noexcept = default;

// Takes ownership but leaves the blocking mode as it is: call SetNonBlocking before relying on
// Send or Receive to return at once.
Result<Socket> Socket::Adopt(PollSocket s) {
  auto state = std::make_unique<State>();
  state->fd = static_cast<int>(s);
  return Socket(std::move(state));
}

Result<Socket> Socket::StartConnect(const std::string& address, int port, bool& in_progress) {
  in_progress = false;
  sockaddr_storage ss{};
  socklen_t len = 0;
  // Both views lie over the same zeroed storage. The family is set only by the branch that parsed
  // the address, and socket() below reads it through ss.ss_family.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v6;
  } else {
    return Fail("not a numeric address: " + address);
  }
  auto state = std::make_unique<State>();
  state->fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (state->fd < 0) return Fail(SocketErrorText(errno));
  if (::connect(state->fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    // An interrupted connect goes on in the background just as EINPROGRESS does, so it is waited
    // for, not called again. On failure the message is built from errno before state's destructor
    // closes the descriptor.
    if (errno != EINPROGRESS && errno != EINTR) return Fail(SocketErrorText(errno));
    in_progress = true;
  }
  return Socket(std::move(state));
}

int Socket::ConnectError() const {
  int err = 0;
  socklen_t err_len = sizeof err;
  // Reading SO_ERROR also clears it, so a second call can return 0 after a failed connect: keep
  // the first answer.
  if (::getsockopt(state_->fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
  return err;
}

bool Socket::valid() const { return state_ && state_->fd >= 0; }
PollSocket Socket::get() const { return state_ ? state_->fd : -1; }

PollSocket Socket::Release() {
  if (!state_) return kNoSocket;
  // State stays behind with -1, so its destructor closes nothing and a second Release returns -1.
  return std::exchange(state_->fd, -1);
}

Status Socket::SetNonBlocking() {
  const int fd = state_->fd;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Fail(SocketErrorText(errno));
  return {};
}

void Socket::SetNoDelay() {
  const int one = 1;
  ::setsockopt(state_->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

long Socket::Send(const char* data, std::size_t size, int& error) {
  error = 0;
  if (SendsFail()) {
    error = ECONNRESET;
    return -1;
  }
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could
    // end the process. The count may be below size: with 10 bytes given and 4 returned, the caller
    // still has 6 to send.
    const ssize_t n = ::send(state_->fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
    return -1;
  }
}

long Socket::Receive(char* buf, std::size_t size, int& error) {
  error = 0;
  for (;;) {
    const ssize_t n = ::recv(state_->fd, buf, size, 0);
    // For a non-zero size, 0 means the peer has finished sending, unlike -1 with error 0, which
    // means nothing has arrived yet.
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
    return -1;
  }
}

SocketWait Socket::Wait(unsigned events, int timeout_ms, PollSocket wake) const {
  if (auto missed = MissedWait(timeout_ms, [wake] {
        pollfd p{static_cast<int>(wake), POLLIN, 0};
        return wake != kNoSocket && ::poll(&p, 1, 0) > 0;
      })) {
    return *missed;
  }
  short wanted = 0;
  if ((events & kPollIn) != 0) wanted |= POLLIN;
  if ((events & kPollOut) != 0) wanted |= POLLOUT;
  // poll skips a negative descriptor: without a wake-up, the socket alone.
  pollfd p[2] = {{state_->fd, wanted, 0}, {static_cast<int>(wake), POLLIN, 0}};
  const int rc = ::poll(p, 2, timeout_ms);
  // The wake-up wins when both are ready. Since nothing drains it, a fired handle keeps winning in
  // later polls.
  if (rc > 0 && p[1].revents != 0) return SocketWait::kWoken;
  // Also reached for POLLERR or POLLHUP, which poll reports even when events is 0.
  if (rc > 0) return SocketWait::kReady;
  if (rc < 0 && errno == EINTR) return SocketWait::kInterrupted;
  if (rc < 0) return SocketWait::kReady;  // the call itself will report what is wrong
  return SocketWait::kTimedOut;
}

// The kernel wakes every poll on the socket; the calls that follow fail.
void Socket::Shutdown() {
  // The descriptor stays open until State is destroyed, so its number cannot be reused under a
  // thread still polling it.
  if (state_) ::shutdown(state_->fd, SHUT_RDWR);
}

Result<std::vector<std::string>> LookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return Fail(std::string(gai_strerror(rc)));
  std::vector<std::string> addresses;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char buf[NI_MAXHOST];
    // NI_NUMERICHOST avoids a reverse lookup. An entry that cannot be converted is skipped, and a
    // success holds at least one address.
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) ==
        0) {
      addresses.emplace_back(buf);
    }
  }
  freeaddrinfo(list);
  if (addresses.empty()) return Fail(std::string("no address"));
  return addresses;
}

}  // namespace talvoro::platform
