// Error values. Every operation below the commands returns one of these
// instead of ending the process; the commands decide what a failure means.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace talvoro {

// An error is a message, possibly wrapping the error that caused it. The
// message of a wrapping error already contains its cause's text
// ("dial: connection refused"); the cause is kept so that callers can test
// what lies underneath without parsing text.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Wrap("dial", cause) reads "dial: <cause>" and keeps cause.
  static Error Wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + ": " + cause.message_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // Like Wrap, but the caller supplies the whole text (for forms such as
  // "hello rejected: %v" or ones where the cause stands in the middle).
  static Error WithCause(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = tl::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}

inline tl::unexpected<Error> Fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}

}  // namespace talvoro
