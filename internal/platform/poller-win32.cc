// WSAPoll over the watched sockets; the wake-up is a loopback UDP socket
// connected to itself, one of the polled sockets: Wake sends it a byte,
// which makes it readable. (Windows has no eventfd, and WSAPoll waits on
// sockets only, so the wake-up has to be a socket; one UDP socket is the
// smallest such, where a TCP pair needs a listener and an accept.)
//
// WSAPoll before Windows 10 2004 does not report a connection attempt that
// failed; libcurl's own connect time-outs (its timer) end such an attempt
// there.
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "internal/platform/poller.h"

namespace talvoro::platform {
namespace {

// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, which MinGW-w64's headers lack.
constexpr DWORD kHighResolutionTimer = 0x00000002;

}  // namespace

struct Poller::State {
  bool started = false;  // WSAStartup succeeded
  SOCKET wake = INVALID_SOCKET;
  // The wake socket first, then the watched ones.
  std::vector<WSAPOLLFD> fds;
  // Where the report of ready sockets starts in fds, turn by turn, so that
  // more ready sockets than one Wait reports all get their turn.
  size_t next = 1;
  // Hold's timer: a high-resolution waitable timer (Windows 10 1803 and
  // later), made at the first Hold; Sleep's tick of up to 15.6 ms is far
  // too coarse to hold the loop with.
  HANDLE timer = nullptr;
  bool no_timer = false;  // the system cannot make one

  ~State() {
    if (timer != nullptr) ::CloseHandle(timer);
    if (wake != INVALID_SOCKET) ::closesocket(wake);
    if (started) ::WSACleanup();
  }
};

std::unique_ptr<Poller> Poller::Create() {
  auto state = std::make_unique<State>();
  WSADATA data{};
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return nullptr;
  state->started = true;
  state->wake = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (state->wake == INVALID_SOCKET) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int len = sizeof addr;
  u_long nonblocking = 1;
  if (::bind(state->wake, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(state->wake, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(state->wake, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::ioctlsocket(state->wake, FIONBIO, &nonblocking) != 0) {
    return nullptr;
  }
  WSAPOLLFD wake{};
  wake.fd = state->wake;
  wake.events = POLLRDNORM;
  state->fds.push_back(wake);
  return std::unique_ptr<Poller>(new Poller(std::move(state)));
}

Poller::Poller(std::unique_ptr<State> state) : state_(std::move(state)) {}
Poller::~Poller() = default;

namespace {

// WSAPoll takes only the normal-data bits (POLLPRI is refused).
SHORT Wanted(unsigned events) {
  SHORT wanted = 0;
  if ((events & kPollIn) != 0) wanted |= POLLRDNORM;
  if ((events & kPollOut) != 0) wanted |= POLLWRNORM;
  return wanted;
}

}  // namespace

void Poller::Watch(PollSocket s, unsigned events) {
  const auto socket = static_cast<SOCKET>(s);
  auto& fds = state_->fds;
  const auto it = std::find_if(fds.begin() + 1, fds.end(),
                               [socket](const WSAPOLLFD& f) { return f.fd == socket; });
  if (it != fds.end()) {
    it->events = Wanted(events);
    return;
  }
  WSAPOLLFD f{};
  f.fd = socket;
  f.events = Wanted(events);
  fds.push_back(f);
}

void Poller::Forget(PollSocket s) {
  const auto socket = static_cast<SOCKET>(s);
  auto& fds = state_->fds;
  const auto it = std::find_if(fds.begin() + 1, fds.end(),
                               [socket](const WSAPOLLFD& f) { return f.fd == socket; });
  if (it == fds.end()) return;
  *it = fds.back();
  fds.pop_back();
}

bool Poller::Wait(int timeout_ms, std::vector<PollEvent>& ready, int max_events) {
  ready.clear();
  auto& fds = state_->fds;
  const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms < 0 ? -1 : timeout_ms);
  if (n <= 0) return false;
  bool woken = false;
  if (fds[0].revents != 0) {
    char drain[64];
    while (::recv(state_->wake, drain, sizeof drain, 0) > 0) {
    }
    woken = true;
  }
  const size_t watched = fds.size() - 1;
  const size_t most = static_cast<size_t>(std::max(max_events, 1));
  const size_t start = state_->next > watched ? 1 : state_->next;
  for (size_t k = 0; k < watched && ready.size() < most; ++k) {
    const size_t i = 1 + (start - 1 + k) % watched;
    const SHORT r = fds[i].revents;
    if (r == 0) continue;
    unsigned events = 0;
    if ((r & (POLLRDNORM | POLLRDBAND)) != 0) events |= kPollIn;
    if ((r & POLLWRNORM) != 0) events |= kPollOut;
    if ((r & (POLLERR | POLLHUP | POLLNVAL)) != 0) events |= kPollError;
    ready.push_back(PollEvent{static_cast<PollSocket>(fds[i].fd), events});
    state_->next = 1 + (i % watched);  // after the last one reported
  }
  return woken;
}

void Poller::Wake() {
  const char one = 1;
  // A full buffer (WSAEWOULDBLOCK) already wakes the poller.
  ::send(state_->wake, &one, 1, 0);
}

bool Poller::Hold(std::chrono::microseconds d) {
  if (state_->no_timer) return false;
  if (state_->timer == nullptr) {
    state_->timer = ::CreateWaitableTimerExW(nullptr, nullptr,
                                             kHighResolutionTimer, TIMER_ALL_ACCESS);
    if (state_->timer == nullptr) {
      state_->no_timer = true;
      return false;
    }
  }
  if (d.count() <= 0) return true;
  LARGE_INTEGER due{};
  due.QuadPart = -static_cast<LONGLONG>(d.count()) * 10;  // relative, in 100 ns
  if (!::SetWaitableTimer(state_->timer, &due, 0, nullptr, nullptr, FALSE)) return false;
  ::WaitForSingleObject(state_->timer, INFINITE);
  return true;
}

}  // namespace talvoro::platform
