/*
 * Ties a stop token to a wake-up that socket waits can watch; a token that can never stop gets
 * neither wake-up nor callback.
 */
#include "internal/ws/cancel.h"

#include <string>

namespace talvoro::ws {

Result<std::unique_ptr<DialCancel>> DialCancel::Follow(std::stop_token token) {
  if (!token.stop_possible()) {
    return std::unique_ptr<DialCancel>(new DialCancel(std::move(token), nullptr));
  }
  auto wake = platform::Wake::Create();
  if (!wake) return Fail("dial cancellation: " + wake.error().message());
  // Built before the callback is registered, since Fire keeps a plain pointer to the wake-up owned
  // here.
  std::unique_ptr<DialCancel> cancel(new DialCancel(std::move(token), std::move(*wake)));
  // Runs at once when the stop was requested already.
  cancel->on_stop_.emplace(cancel->token_, Fire{cancel->wake_.get()});
  return cancel;
}

DialCancel::~DialCancel() { on_stop_.reset(); }

}  // namespace talvoro::ws
