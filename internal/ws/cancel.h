// How a stop reaches a dial that waits on the network. Each of the dial's
// waits on a socket also watches this object's wake-up, which becomes
// readable once the stop is requested; the steps that wait on something
// else (the name lookup's thread) watch the token itself.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/platform/socket.h"

namespace talvoro::ws {

// The message of every error caused by a cancelled dial.
inline constexpr std::string_view kCancelledText = "cancelled";

class DialCancel {
 public:
  // Follows token from now on (a stop requested already counts at once). A
  // token that can never be stopped takes no wake-up and never fires.
  static Result<std::unique_ptr<DialCancel>> Follow(std::stop_token token);
  ~DialCancel();
  DialCancel(const DialCancel&) = delete;
  DialCancel& operator=(const DialCancel&) = delete;

  bool requested() const { return token_.stop_requested(); }
  const std::stop_token& token() const { return token_; }
  // Readable once the stop is requested, for a wait beside a socket;
  // platform::kNoSocket (which the waits skip) when the token can never
  // fire.
  platform::PollSocket wake_socket() const {
    return wake_ ? wake_->handle() : platform::kNoSocket;
  }

 private:
  struct Fire {
    platform::Wake* wake;
    void operator()() const noexcept { wake->Fire(); }
  };
  DialCancel(std::stop_token token, std::unique_ptr<platform::Wake> wake)
      : token_(std::move(token)), wake_(std::move(wake)) {}

  std::stop_token token_;
  std::unique_ptr<platform::Wake> wake_;
  // Declared last: unregistered (waiting for a run in progress) before the
  // wake-up is closed.
  std::optional<std::stop_callback<Fire>> on_stop_;
};

}  // namespace talvoro::ws
