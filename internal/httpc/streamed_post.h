// A streamed HTTP exchange on libcurl: one POST whose answer is handed to the
// caller piece by piece as it arrives, for answers that go on for as long as
// the server keeps writing (a streamed chat completion).
//
// Each call uses an easy handle and a connection of its own and closes the
// connection at its end. The transfers of all calls run on one loop
// (libcurl's multi interface), which takes in whatever arrived on any of
// them at each wake-up and is run by one of the waiting callers at a time. Unlike Do it never uses a proxy, speaks HTTP/1.1
// only (also over TLS, with the platform's certificate checks and
// SSL_CERT_FILE / SSL_CERT_DIR), follows no redirects, and has no overall
// time-out: only the connection and the wait for the response headers are
// bounded.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"

namespace talvoro::httpc {

inline constexpr std::chrono::milliseconds kStreamConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kStreamHeaderTimeout{30000};

struct StreamRequest {
  std::string url;
  // Sent as given; besides them only Host and Content-Length go out (curl's
  // own "Accept: */*" is switched off).
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with its length declared up front.
  std::string body;
  // Name resolution, TCP connection and TLS handshake together.
  std::chrono::milliseconds connect_timeout = kStreamConnectTimeout;
  // From the moment the whole request has been written until the final
  // status line and headers have arrived. Checked about every 100 ms.
  std::chrono::milliseconds header_timeout = kStreamHeaderTimeout;
  // Ends the exchange from another thread, at once at any stage; ended so,
  // the exchange is not a failure (as when the handler stops it).
  std::stop_token stop;
};

// Receives the answer while it arrives: on whichever thread runs the loop of
// the process's streamed exchanges at the moment (the caller's or that of
// another PostStream), one call at a time, while PostStream waits;
// PostStream returns after the last call. A handler that blocks holds up
// every other exchange meanwhile.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // The final status line and headers are in (interim 1xx answers are not
  // reported). Called at most once, before any OnBody.
  virtual void OnResponse(long status) = 0;
  // The next piece of the body, as it came off the connection. Returning
  // false ends the exchange at once; that is not a failure.
  virtual bool OnBody(std::string_view piece) = 0;
};

// For a handler's callbacks: runs fn once every piece that the loop took in
// together with the current one, on any exchange, has been handled, so that
// what they make can go out together; before PostStream of any of those
// exchanges returns. Calls with the same key before then run the first
// call's fn once. Called elsewhere (not from a callback on the loop), fn
// runs at once.
void AfterPieces(const void* key, std::function<void()> fn);

// Performs a POST of request.body to request.url. The error tells why no
// answer arrived when OnResponse was not called ("Post \"<url>\": <reason>",
// passwords and authorization values scrubbed), and why reading the body
// failed when it was (the handler has been given every byte that arrived
// before). Empty when the body ended or the handler stopped it.
Status PostStream(const StreamRequest& request, StreamHandler& handler);

}  // namespace talvoro::httpc
