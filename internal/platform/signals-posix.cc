// The stop signals and the owner's reload (SIGHUP) on POSIX systems: each
// handler writes one byte to a pipe of its own (write is async-signal-safe),
// which Wait polls.
#include "internal/platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace talvoro::platform {
namespace {

std::atomic<int> g_write_fd{-1};
std::atomic<int> g_reload_fd{-1};

extern "C" void onStopSignal(int sig) {
  const int saved = errno;
  const int fd = g_write_fd.load();
  const char byte = static_cast<char>(sig);
  // A full pipe already holds a wake-up: losing this byte loses nothing.
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

extern "C" void onReloadSignal(int) {
  const int saved = errno;
  const int fd = g_reload_fd.load();
  const char byte = 'r';
  // A full pipe already holds a reload: one more asks for nothing new.
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

struct StopSignals::Channel {
  int read_fd;
  int write_fd;
};

StopSignals::StopSignals(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {}

std::string SignalName(int sig) {
  if (sig == SIGTERM) return "SIGTERM";
  if (sig == SIGINT) return "SIGINT";
  return "signal " + std::to_string(sig);
}

Result<std::unique_ptr<StopSignals>> StopSignals::Install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail(std::string("signal pipe: ") + std::strerror(errno));
  }
  std::unique_ptr<StopSignals> s(new StopSignals(std::make_unique<Channel>(Channel{fds[0], fds[1]})));
  g_write_fd.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = &onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT}) {
    if (::sigaction(sig, &action, nullptr) != 0) {
      return Fail(std::string("sigaction: ") + std::strerror(errno));
    }
  }
  return s;
}

StopSignals::~StopSignals() {
  // The handlers stay: a signal from here on is ignored rather than ending
  // the process half-way through its own ending.
  g_write_fd.store(-1);
  ::close(channel_->read_fd);
  ::close(channel_->write_fd);
}

int StopSignals::Wait(std::chrono::steady_clock::time_point until) {
  for (;;) {
    char sig = 0;
    const ssize_t n = ::read(channel_->read_fd, &sig, 1);
    if (n > 0) return sig;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd p{channel_->read_fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60 * 60 * 1000)));
    if (rc < 0 && errno != EINTR) return 0;
  }
}

struct OwnerRequests::Channel {
  int read_fd;
  int write_fd;
  std::atomic<bool> closed{false};
};

OwnerRequests::OwnerRequests(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {}

Result<std::unique_ptr<OwnerRequests>> OwnerRequests::Install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail(std::string("signal pipe: ") + std::strerror(errno));
  }
  auto channel = std::make_unique<Channel>();
  channel->read_fd = fds[0];
  channel->write_fd = fds[1];
  std::unique_ptr<OwnerRequests> r(new OwnerRequests(std::move(channel)));
  g_reload_fd.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = &onReloadSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGHUP, &action, nullptr) != 0) {
    return Fail(std::string("sigaction: ") + std::strerror(errno));
  }
  return r;
}

OwnerRequests::~OwnerRequests() {
  // The handler stays, and a SIGHUP from here on is ignored.
  g_reload_fd.store(-1);
  ::close(channel_->read_fd);
  ::close(channel_->write_fd);
}

void OwnerRequests::Close() {
  channel_->closed = true;
  const char byte = 'c';
  (void)!::write(channel_->write_fd, &byte, 1);
}

std::optional<OwnerRequest> OwnerRequests::Wait(std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (channel_->closed) return std::nullopt;
    char byte = 0;
    bool reload = false;
    // Every byte waiting at once is one reload.
    while (::read(channel_->read_fd, &byte, 1) > 0) reload = reload || byte == 'r';
    if (channel_->closed) return std::nullopt;
    if (reload) return OwnerRequest::kReload;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd p{channel_->read_fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60 * 60 * 1000)));
    if (rc < 0 && errno != EINTR) return std::nullopt;
  }
}

}  // namespace talvoro::platform
