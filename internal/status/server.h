// The node's status endpoint: a small HTTP server on a thread of its own
// that answers requests from a handler. Every request is bounded in size
// and time and answered on a connection of its own, which is closed after
// the answer; nothing here waits on the agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"

namespace talvoro::status {

// Bounds of one request: its head, its body, and the time from the accept to
// the last byte of the answer.
inline constexpr std::size_t kMaxRequestHead = 8 * 1024;
inline constexpr std::size_t kMaxRequestBody = 1024;
inline constexpr std::chrono::seconds kRequestTimeout{5};
// Connections served at once; further ones are closed at the accept.
inline constexpr int kMaxConnections = 16;
// After a failed accept (out of descriptors: the connection stays queued, so
// accepting again at once fails again at once) the server waits before the
// next try: kFirstAcceptPause, doubled after each further failure up to
// kMaxAcceptPause, and none again after an accept that works.
inline constexpr std::chrono::milliseconds kFirstAcceptPause{10};
inline constexpr std::chrono::milliseconds kMaxAcceptPause{1000};

// One request as read: the handler decides what each method and path means.
struct Request {
  std::string method;   // "GET", "POST", ...
  std::string path;     // the target before any "?"
  std::string query;    // after "?", as sent; empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;     // bounded by kMaxRequestBody
  std::string peer;     // the peer's IP address
  bool loopback_peer = false;
  // The first header of that (lower-case) name, or null.
  const std::string* Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra answer headers
};

// Answers one request. Runs on the server's thread.
using Handler = std::function<Response(const Request&)>;

struct Address {
  std::string host;  // an IP address
  uint16_t port = 0;
};

// "9464" (loopback), "127.0.0.1:9464", "[::1]:9464", "0.0.0.0:9464",
// "localhost:9464". Port 0 asks for a free port.
Result<Address> ParseAddress(std::string_view text);

class Server {
 public:
  // Binds, listens and starts serving. Errors read "<address>: <reason>".
  static Result<std::unique_ptr<Server>> Listen(const Address& address, Handler handler);
  // Stops serving and closes every connection.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "127.0.0.1:9464", "[::1]:9464", with the port actually bound.
  std::string address() const;
  uint16_t port() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvoro::status
