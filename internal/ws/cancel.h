// How a stop reaches a dial that waits on the network. Each of the dial's
// waits on a socket also watches this object's wake-up descriptor, which
// becomes readable once the stop is requested; the steps that wait on
// something else (the name lookup's thread) watch the token itself.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "internal/errors/error.h"

namespace talvoro::ws {

// The message of every error caused by a cancelled dial.
inline constexpr std::string_view kCancelledText = "cancelled";

class DialCancel {
 public:
  // Follows token from now on (a stop requested already counts at once). A
  // token that can never be stopped takes no descriptor and never fires.
  static Result<std::unique_ptr<DialCancel>> Follow(std::stop_token token);
  ~DialCancel();
  DialCancel(const DialCancel&) = delete;
  DialCancel& operator=(const DialCancel&) = delete;

  bool requested() const { return token_.stop_requested(); }
  const std::stop_token& token() const { return token_; }
  // Readable once the stop is requested, for poll(2) beside a socket; -1
  // (which poll skips) when the token can never fire.
  int wake_fd() const { return fd_; }

 private:
  struct Wake {
    int fd;
    void operator()() const noexcept;
  };
  DialCancel(std::stop_token token, int fd) : token_(std::move(token)), fd_(fd) {}

  std::stop_token token_;
  int fd_ = -1;
  // Declared last: unregistered (waiting for a run in progress) before the
  // descriptor is closed.
  std::optional<std::stop_callback<Wake>> wake_;
};

}  // namespace talvoro::ws
