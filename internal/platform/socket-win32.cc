// Winsock, started once for the process and left running. Waits are
// select(2): it reports a connect that failed (in the exception set) on
// every Windows version, which WSAPoll before Windows 10 2004 does not.
// A shutdown does not end a select that waits on the socket in another
// thread, so every socket carries a wake-up of its own that Shutdown fires
// and every wait watches. A wake-up is a loopback UDP socket connected to
// itself, made readable by a byte it sends itself (select waits on sockets
// only; Windows has no eventfd).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "internal/platform/socket.h"
#include "internal/platform/socket_faults.h"
#include "internal/platform/win_util.h"

namespace talvoro::platform {

namespace {

// 0 once Winsock is started, else WSAStartup's error.
int Started() {
  static const int status = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return status;
}

// Sockets are never inherited by the programs the node starts.
SOCKET NewSocket(int family, int type, int protocol) {
  return ::WSASocketW(family, type, protocol, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool NonBlocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

int Clamp(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

int LastSocketError() { return ::WSAGetLastError(); }
void ClearSocketError() { ::WSASetLastError(0); }
std::string SocketErrorText(int err) { return win::Reason(static_cast<DWORD>(err)); }

void CloseSocket(PollSocket s) { ::closesocket(static_cast<SOCKET>(s)); }

Result<std::unique_ptr<Wake>> Wake::Create() {
  if (const int err = Started(); err != 0) return Fail(SocketErrorText(err));
  const SOCKET s = NewSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return Fail(SocketErrorText(::WSAGetLastError()));
  std::unique_ptr<Wake> wake(new Wake(static_cast<PollSocket>(s)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || !NonBlocking(s)) {
    return Fail(SocketErrorText(::WSAGetLastError()));
  }
  return wake;
}

Wake::~Wake() { ::closesocket(static_cast<SOCKET>(handle_)); }

void Wake::Fire() noexcept {
  const char one = 1;
  // Nobody reads the byte, so the socket stays readable; a full buffer
  // (WSAEWOULDBLOCK) means it is readable already.
  ::send(static_cast<SOCKET>(handle_), &one, 1, 0);
}

struct Socket::State {
  SOCKET s = INVALID_SOCKET;
  std::unique_ptr<Wake> shut;  // fired by Shutdown
  ~State() {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
};

Socket::Socket() = default;
Socket::Socket(std::unique_ptr<State> state) : state_(std::move(state)) {}
Socket::~Socket() = default;
Socket::Socket(Socket&& other) noexcept = default;
Socket& Socket::operator=(Socket&& other) noexcept = default;

Result<Socket> Socket::Adopt(PollSocket s) {
  auto state = std::make_unique<State>();
  state->s = static_cast<SOCKET>(s);
  // libcurl's sockets are inheritable; the node's programs get none.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(state->s), HANDLE_FLAG_INHERIT, 0);
  auto shut = Wake::Create();
  if (!shut) return Fail(shut.error());
  state->shut = std::move(*shut);
  return Socket(std::move(state));
}

Result<Socket> Socket::StartConnect(const std::string& address, int port, bool& in_progress) {
  in_progress = false;
  if (const int err = Started(); err != 0) return Fail(SocketErrorText(err));
  sockaddr_storage ss{};
  int len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v6;
  } else {
    return Fail("not a numeric address: " + address);
  }
  auto state = std::make_unique<State>();
  state->s = NewSocket(ss.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (state->s == INVALID_SOCKET || !NonBlocking(state->s)) {
    return Fail(SocketErrorText(::WSAGetLastError()));
  }
  auto shut = Wake::Create();
  if (!shut) return Fail(shut.error());
  state->shut = std::move(*shut);
  if (::connect(state->s, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) return Fail(SocketErrorText(err));
    in_progress = true;
  }
  return Socket(std::move(state));
}

int Socket::ConnectError() const {
  int err = 0;
  int err_len = sizeof err;
  if (::getsockopt(state_->s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &err_len) !=
      0) {
    err = ::WSAGetLastError();
  }
  return err;
}

bool Socket::valid() const { return state_ && state_->s != INVALID_SOCKET; }
PollSocket Socket::get() const {
  return state_ ? static_cast<PollSocket>(state_->s) : kNoSocket;
}

PollSocket Socket::Release() {
  if (!state_) return kNoSocket;
  return static_cast<PollSocket>(std::exchange(state_->s, INVALID_SOCKET));
}

Status Socket::SetNonBlocking() {
  if (!NonBlocking(state_->s)) return Fail(SocketErrorText(::WSAGetLastError()));
  return {};
}

void Socket::SetNoDelay() {
  const BOOL one = TRUE;
  ::setsockopt(state_->s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
               sizeof one);
}

long Socket::Send(const char* data, std::size_t size, int& error) {
  error = 0;
  if (SendsFail()) {
    error = WSAECONNRESET;
    return -1;
  }
  const int n = ::send(state_->s, data, Clamp(size), 0);
  if (n != SOCKET_ERROR) return n;
  if (const int err = ::WSAGetLastError(); err != WSAEWOULDBLOCK) error = err;
  return -1;
}

long Socket::Receive(char* buf, std::size_t size, int& error) {
  error = 0;
  const int n = ::recv(state_->s, buf, Clamp(size), 0);
  if (n != SOCKET_ERROR) return n;
  if (const int err = ::WSAGetLastError(); err != WSAEWOULDBLOCK) error = err;
  return -1;
}

SocketWait Socket::Wait(unsigned events, int timeout_ms, PollSocket wake) const {
  if (auto missed = MissedWait(timeout_ms, [wake] {
        if (wake == kNoSocket) return false;
        fd_set woken;
        FD_ZERO(&woken);
        FD_SET(static_cast<SOCKET>(wake), &woken);
        timeval now{};
        return ::select(0, &woken, nullptr, nullptr, &now) > 0;
      })) {
    return *missed;
  }
  fd_set readable;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  if ((events & kPollIn) != 0) FD_SET(state_->s, &readable);
  if ((events & kPollOut) != 0) {
    FD_SET(state_->s, &writable);
    FD_SET(state_->s, &failed);  // where a failed connect shows
  }
  const auto shut = static_cast<SOCKET>(state_->shut->handle());
  FD_SET(shut, &readable);
  const auto extra = static_cast<SOCKET>(wake);
  if (wake != kNoSocket) FD_SET(extra, &readable);
  timeval tv{};
  if (timeout_ms >= 0) {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
  }
  const int rc = ::select(0, &readable, &writable, &failed, timeout_ms >= 0 ? &tv : nullptr);
  if (rc > 0 && wake != kNoSocket && FD_ISSET(extra, &readable)) return SocketWait::kWoken;
  if (rc > 0) return SocketWait::kReady;
  if (rc < 0) return SocketWait::kReady;  // the call itself will report what is wrong
  return SocketWait::kTimedOut;
}

// The shutdown makes the calls that follow fail (WSAESHUTDOWN); the wake-up
// ends the waits in progress, which the shutdown alone does not.
void Socket::Shutdown() {
  if (!state_) return;
  ::shutdown(state_->s, SD_BOTH);
  if (state_->shut) state_->shut->Fire();
}

Result<std::vector<std::string>> LookupHost(const std::string& host) {
  if (const int err = Started(); err != 0) return Fail(SocketErrorText(err));
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  const int rc = ::GetAddrInfoW(win::Widen(host).c_str(), nullptr, &hints, &list);
  if (rc != 0) return Fail(SocketErrorText(rc));
  std::vector<std::string> addresses;
  for (const ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
    wchar_t buf[NI_MAXHOST];
    if (::GetNameInfoW(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen), buf, NI_MAXHOST,
                       nullptr, 0, NI_NUMERICHOST) == 0) {
      addresses.push_back(win::Narrow(buf));
    }
  }
  ::FreeAddrInfoW(list);
  if (addresses.empty()) return Fail(std::string("no address"));
  return addresses;
}

}  // namespace talvoro::platform
