// The wake-up descriptor of a dial's cancellation on POSIX systems: an
// eventfd that the stop writes once and nobody reads, so that it stays
// readable for every later poll.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "internal/ws/cancel.h"
#include "internal/ws/transport.h"

namespace talvoro::ws {

Result<std::unique_ptr<DialCancel>> DialCancel::Follow(std::stop_token token) {
  if (!token.stop_possible()) {
    return std::unique_ptr<DialCancel>(new DialCancel(std::move(token), -1));
  }
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail("dial cancellation: " + ErrnoText(errno));
  std::unique_ptr<DialCancel> cancel(new DialCancel(std::move(token), fd));
  // Runs at once when the stop was requested already.
  cancel->wake_.emplace(cancel->token_, Wake{fd});
  return cancel;
}

DialCancel::~DialCancel() {
  wake_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void DialCancel::Wake::operator()() const noexcept {
  const std::uint64_t one = 1;
  // Async-safe and never blocking; a counter that is already set keeps the
  // descriptor readable, which is all that matters.
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace talvoro::ws
