// epoll for the sockets, an eventfd for the wake-up.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "internal/platform/poller.h"

namespace talvoro::platform {

// Owns both descriptors for the Poller. -1 means not opened, so the destructor also cleans up
// after a Create that fails half-way.
struct Poller::State {
  int epoll = -1;
  int wake = -1;
  std::array<epoll_event, 64> events{};

  ~State() {
    if (wake >= 0) ::close(wake);
    if (epoll >= 0) ::close(epoll);
  }
};

std::unique_ptr<Poller> Poller::Create() {
  auto state = std::make_unique<State>();
  state->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  state->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->epoll < 0 || state->wake < 0) return nullptr;
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Wait compares this stored descriptor with wake to tell a wake-up from a watched socket.
  ev.data.fd = state->wake;
  if (::epoll_ctl(state->epoll, EPOLL_CTL_ADD, state->wake, &ev) != 0) return nullptr;
  return std::unique_ptr<Poller>(new Poller(std::move(state)));
}

Poller::Poller(std::unique_ptr<State> state) : state_(std::move(state)) {}
Poller::~Poller() = default;

// Tries to modify first and adds only on ENOENT, so a repeated call replaces the socket's earlier
// event set instead of failing as a duplicate.
void Poller::Watch(PollSocket s, unsigned events) {
  const int fd = static_cast<int>(s);
  epoll_event ev{};
  ev.events = ((events & kPollIn) != 0 ? EPOLLIN : 0u) | ((events & kPollOut) != 0 ? EPOLLOUT : 0u);
  ev.data.fd = fd;
  if (::epoll_ctl(state_->epoll, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
    ::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, fd, &ev);
  }
}

void Poller::Forget(PollSocket s) {
  ::epoll_ctl(state_->epoll, EPOLL_CTL_DEL, static_cast<int>(s), nullptr);  // may be closed already
}

bool Poller::Wait(int timeout_ms, std::vector<PollEvent>& ready, int max_events) {
  ready.clear();
  // epoll_wait rejects a maximum below 1, and events holds 64 entries: 0 becomes 1, 500 becomes
  // 64. A wake-up uses one of these slots.
  const int most = std::clamp(max_events, 1, static_cast<int>(state_->events.size()));
  // On a time-out n is 0 and on failure, such as an interrupting signal, -1; either way the loop
  // is skipped and ready stays empty.
  const int n = ::epoll_wait(state_->epoll, state_->events.data(), most, timeout_ms);
  bool woken = false;
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = state_->events[static_cast<size_t>(i)];
    if (e.data.fd == state_->wake) {
      // Reading resets the counter, so several Wake calls merge into one. Left unread, the
      // level-triggered eventfd would end every later Wait at once.
      uint64_t count = 0;
      (void)!::read(state_->wake, &count, sizeof count);
      woken = true;
      continue;
    }
    unsigned events = 0;
    if ((e.events & EPOLLIN) != 0) events |= kPollIn;
    if ((e.events & EPOLLOUT) != 0) events |= kPollOut;
    if ((e.events & (EPOLLERR | EPOLLHUP)) != 0) events |= kPollError;
    ready.push_back(PollEvent{e.data.fd, events});
  }
  return woken;
}

void Poller::Wake() {
  const uint64_t one = 1;
  // A full counter already wakes the poller.
  (void)!::write(state_->wake, &one, sizeof one);
}

bool Poller::Hold(std::chrono::microseconds d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns <= 0) return true;
  timespec t{};
  // tv_nsec must stay below one second, hence the split: 1500000 µs gives tv_sec 1 and tv_nsec
  // 500000000.
  t.tv_sec = static_cast<time_t>(ns / 1000000000);
  t.tv_nsec = static_cast<long>(ns % 1000000000);
  // An interruption only shortens the hold.
  ::clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
  return true;
}

}  // namespace talvoro::platform
