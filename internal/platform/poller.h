// Readiness of a changing set of sockets, plus a wake-up any thread may
// give: what an event loop over libcurl's multi interface (whose
// CURLMOPT_SOCKETFUNCTION names the sockets and the events it wants) waits
// on. Linux: epoll and an eventfd. Windows: WSAPoll over the sockets and a
// loopback UDP socket for the wake-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace talvoro::platform {

// A socket as the system numbers it: a descriptor (int) on Linux, a SOCKET
// on Windows; both fit.
using PollSocket = std::intptr_t;

// Events, as bits.
inline constexpr unsigned kPollIn = 1;
inline constexpr unsigned kPollOut = 2;
inline constexpr unsigned kPollError = 4;  // error or hang-up; reported only

struct PollEvent {
  PollSocket socket;
  unsigned events;
};

class Poller {
 public:
  // A poller with its wake-up; null when the system cannot make one.
  static std::unique_ptr<Poller> Create();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Watches s for events (kPollIn, kPollOut, both), replacing what was
  // watched for it before.
  void Watch(PollSocket s, unsigned events);
  // Stops watching s, which may be closed already.
  void Forget(PollSocket s);

  // Waits up to timeout_ms (-1: no limit) for a watched socket to be ready
  // or for Wake, and puts what was ready into ready (cleared first). Returns
  // whether a Wake came (consumed by this call). Up to max_events sockets are
  // reported per call; the rest stay ready for the next one.
  bool Wait(int timeout_ms, std::vector<PollEvent>& ready, int max_events);

  // Ends a Wait in progress, or the next one, at once. Any thread; any
  // number of wakes before a Wait count as one.
  void Wake();

  // Sleeps for about d, woken by neither the sockets nor Wake, so that
  // pieces arriving on several sockets meanwhile are taken in by one Wait
  // after it. Returns false at once where the system has no timer that
  // fine (the caller then does not hold).
  bool Hold(std::chrono::microseconds d);

 private:
  struct State;
  explicit Poller(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace talvoro::platform
