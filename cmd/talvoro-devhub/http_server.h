// The HTTP side shared by the hub and the chat backend, on Boost.Beast: a
// listener on one address and, for every accepted connection, a loop that
// reads requests and hands each one to a handler coroutine.
//
// Everything runs on the one thread that runs the io_context, so handlers and
// the state they touch need no locks. Objects here must be destroyed only
// after that io_context has stopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/errors/error.h"
#include "internal/json/json.h"

namespace talvoro::devhub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

// Completion token of every asynchronous step: errors come back as values.
inline constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

inline constexpr std::string_view kServerName = "talvoro-devhub";
// Larger request bodies are answered 413: an admin push or a chat request is
// far smaller, and nobody may make the process hold an unbounded body.
inline constexpr std::size_t kMaxRequestBody = 4u << 20;
// Bounds the wait for each request on a connection and each write of an answer.
inline constexpr std::chrono::seconds kHttpTimeout{30};

// One accepted HTTP connection. Handlers answer through it; a handler that
// serves a WebSocket takes its stream over with TakeStream.
class HttpConn {
 public:
  explicit HttpConn(tcp::socket socket);
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  beast::tcp_stream& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }
  const tcp::endpoint& peer() const { return peer_; }

  // Hands the connection to another protocol; the request loop then stops
  // without touching it.
  beast::tcp_stream TakeStream();
  bool taken() const { return taken_; }

  // Writes one whole answer. Returns whether the connection may carry another
  // request (the write worked and the client asked to keep it open).
  asio::awaitable<bool> Reply(const Request& req, http::status status, std::string body,
                              std::string_view content_type);
  asio::awaitable<bool> ReplyJSON(const Request& req, http::status status, const json::Value& body);
  // {"error": message}
  asio::awaitable<bool> ReplyError(const Request& req, http::status status,
                                   std::string_view message);

  // A streamed answer: status 200, the header, then pieces as they come
  // (chunked for HTTP/1.1, delimited by the close for HTTP/1.0). The
  // connection closes after it. Each returns false once a write failed.
  asio::awaitable<bool> StartStream(const Request& req, std::string_view content_type);
  asio::awaitable<bool> WriteChunk(std::string_view data);
  asio::awaitable<void> FinishStream();

  // Completes when the client closes its side, sends anything, or the
  // connection is closed here. Runs beside a streamed answer to notice a
  // follower that went away while nothing was being written.
  asio::awaitable<void> WaitUntilClientLeaves();

  // Closes the connection at once (idempotent).
  void Close();

 private:
  asio::awaitable<bool> WriteTimed(http::response<http::string_body>& res);

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  tcp::endpoint peer_;
  bool taken_ = false;
  bool chunked_ = false;
};

// Starts a coroutine on executor. An exception escaping it (nothing throws
// on purpose: I/O errors come back as values) is logged with `what` and ends
// only that coroutine, never the process.
void Spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, const char* what);

// Handles one request; returns whether the connection may carry the next one.
using Handler = std::function<asio::awaitable<bool>(std::shared_ptr<HttpConn>, Request)>;

// Parses a listen address "host:port": an IPv4 address, an IPv6 address in
// brackets, or "localhost"; port 0 asks for a free port.
Result<tcp::endpoint> ParseListenAddress(std::string_view text);

// 127.0.0.0/8, ::1, and IPv4-mapped loopback addresses.
bool IsLoopback(const asio::ip::address& address);
// Whether a Host header names this machine's loopback interface ("localhost",
// a loopback address, with or without a port). A browser sends the name of
// the site it was sent to, so a page that resolves its own name to 127.0.0.1
// still does not pass.
bool IsLoopbackHost(std::string_view host);

// "127.0.0.1:8091", "[::1]:8091".
std::string FormatEndpoint(const tcp::endpoint& endpoint);

// The part of a request target before "?" and the value of one query
// parameter (empty when absent; no percent-decoding: the hub's names need none).
std::string_view TargetPath(std::string_view target);
std::string QueryParam(std::string_view target, std::string_view name);

class HttpServer {
 public:
  // Binds and listens on endpoint, then accepts connections on io. Errors
  // read "listen <address>: <reason>".
  static Result<std::unique_ptr<HttpServer>> Listen(asio::io_context& io,
                                                    const tcp::endpoint& endpoint,
                                                    Handler handler);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  tcp::endpoint endpoint() const { return endpoint_; }
  // "http://127.0.0.1:8091"
  std::string URL() const;

 private:
  HttpServer(tcp::acceptor acceptor, Handler handler);
  asio::awaitable<void> AcceptLoop();

  tcp::acceptor acceptor_;
  tcp::endpoint endpoint_;
  Handler handler_;
};

}  // namespace talvoro::devhub
