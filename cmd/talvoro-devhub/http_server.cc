#include "cmd/talvoro-devhub/http_server.h"

#include <charconv>
#include <exception>
#include <tuple>
#include <utility>

#include "internal/format/ascii.h"
#include "internal/log/log.h"

namespace talvoro::devhub {
namespace {

// Request heads larger than this are refused (431); no client of the hub
// needs more.
constexpr std::uint32_t kMaxRequestHead = 16 * 1024;

// The answer to a request the parser refused.
http::status StatusFor(const boost::system::error_code& ec) {
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  return http::status::bad_request;
}

// Reads requests one after another and hands each to the handler, until the
// client closes, a request cannot be read, or the handler says stop.
asio::awaitable<void> ServeConnection(std::shared_ptr<HttpConn> conn, Handler handler) {
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxRequestHead);
    parser.body_limit(kMaxRequestBody);

    // Step: read one request, bounded so that idle or stalled clients go.
    // A client that asks first whether to send its body (curl does for
    // larger ones) is told to go on, instead of waiting for its own time-out.
    conn->stream().expires_after(kHttpTimeout);
    auto [ec, n] = co_await http::async_read_header(conn->stream(), conn->buffer(), parser, kAsTuple);
    if (!ec && format::EqualFoldASCII(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      std::tie(ec, n) = co_await http::async_write(conn->stream(), go_on, kAsTuple);
    }
    if (!ec && !parser.is_done()) {
      std::tie(ec, n) = co_await http::async_read(conn->stream(), conn->buffer(), parser, kAsTuple);
    }
    conn->stream().expires_never();
    if (ec) {
      // A request that broke a limit or the grammar gets a last answer; a
      // closed or timed-out connection gets none.
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        Request bad;
        bad.version(11);
        bad.keep_alive(false);
        co_await conn->ReplyError(bad, StatusFor(ec), ec.message());
      }
      break;
    }

    // Step: answer it.
    const bool more = co_await handler(conn, parser.release());
    if (!more || conn->taken()) break;
  }
  if (!conn->taken()) conn->Close();
}

}  // namespace

void Spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, const char* what) {
  asio::co_spawn(executor, std::move(task), [what](const std::exception_ptr& failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      logging::Print(std::string(what) + ": " + e.what());
    } catch (...) {
      logging::Print(std::string(what) + ": unknown exception");
    }
  });
}

HttpConn::HttpConn(tcp::socket socket) : stream_(std::move(socket)) {
  boost::system::error_code ec;
  peer_ = stream_.socket().remote_endpoint(ec);
}

beast::tcp_stream HttpConn::TakeStream() {
  taken_ = true;
  return std::move(stream_);
}

asio::awaitable<bool> HttpConn::WriteTimed(http::response<http::string_body>& res) {
  stream_.expires_after(kHttpTimeout);
  auto [ec, n] = co_await http::async_write(stream_, res, kAsTuple);
  stream_.expires_never();
  co_return !ec;
}

asio::awaitable<bool> HttpConn::Reply(const Request& req, http::status status, std::string body,
                                      std::string_view content_type) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::server, kServerName);
  res.set(http::field::content_type, content_type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  const bool written = co_await WriteTimed(res);
  co_return written && res.keep_alive();
}

asio::awaitable<bool> HttpConn::ReplyJSON(const Request& req, http::status status,
                                          const json::Value& body) {
  co_return co_await Reply(req, status, json::Write(body) + "\n", "application/json");
}

asio::awaitable<bool> HttpConn::ReplyError(const Request& req, http::status status,
                                           std::string_view message) {
  json::Value body = json::Value::object();
  body["error"] = std::string(message);
  co_return co_await ReplyJSON(req, status, body);
}

asio::awaitable<bool> HttpConn::StartStream(const Request& req, std::string_view content_type) {
  http::response<http::empty_body> res{http::status::ok, req.version()};
  res.set(http::field::server, kServerName);
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-cache");
  res.keep_alive(false);
  chunked_ = req.version() >= 11;
  res.chunked(chunked_);
  http::response_serializer<http::empty_body> serializer{res};
  stream_.expires_after(kHttpTimeout);
  auto [ec, n] = co_await http::async_write_header(stream_, serializer, kAsTuple);
  stream_.expires_never();
  co_return !ec;
}

asio::awaitable<bool> HttpConn::WriteChunk(std::string_view data) {
  if (data.empty()) co_return true;  // an empty chunk would end the body
  stream_.expires_after(kHttpTimeout);
  boost::system::error_code ec;
  if (chunked_) {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(stream_, http::make_chunk(asio::buffer(data)), kAsTuple);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(stream_, asio::buffer(data), kAsTuple);
  }
  stream_.expires_never();
  co_return !ec;
}

asio::awaitable<void> HttpConn::FinishStream() {
  if (chunked_) {
    stream_.expires_after(kHttpTimeout);
    co_await asio::async_write(stream_, http::make_chunk_last(), kAsTuple);
    stream_.expires_never();
  }
  Close();
}

asio::awaitable<void> HttpConn::WaitUntilClientLeaves() {
  // The raw socket, not the stream: the stream's time-outs belong to the
  // writes of the answer running beside this read.
  char byte = 0;
  co_await stream_.socket().async_read_some(asio::buffer(&byte, 1), kAsTuple);
}

void HttpConn::Close() {
  if (taken_) return;
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

Result<tcp::endpoint> ParseListenAddress(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return Fail("listen address \"" + std::string(text) + "\": " + std::string(why));
  };
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("expected host:port");
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return bad("port must be a number from 0 to 65535");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (format::EqualFoldASCII(host, "localhost")) host = "127.0.0.1";
  boost::system::error_code aec;
  const asio::ip::address address = asio::ip::make_address(std::string(host), aec);
  if (aec) return bad("host must be an IP address or localhost");
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

bool IsLoopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

bool IsLoopbackHost(std::string_view host) {
  // Drop the port: after the closing bracket of an IPv6 literal, or after
  // the only colon of a name or IPv4 address.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (format::EqualFoldASCII(host, "localhost")) return true;
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  return !ec && IsLoopback(address);
}

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

std::string_view TargetPath(std::string_view target) {
  return target.substr(0, target.find('?'));
}

std::string QueryParam(std::string_view target, std::string_view name) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

HttpServer::HttpServer(tcp::acceptor acceptor, Handler handler)
    : acceptor_(std::move(acceptor)), handler_(std::move(handler)) {
  boost::system::error_code ec;
  endpoint_ = acceptor_.local_endpoint(ec);
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(asio::io_context& io,
                                                       const tcp::endpoint& endpoint,
                                                       Handler handler) {
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  const auto fail = [&] {
    return Fail("listen " + FormatEndpoint(endpoint) + ": " + ec.message());
  };
  if (acceptor.open(endpoint.protocol(), ec)) return fail();
  // A restarted server must be able to bind at once while connections of its
  // predecessor linger in TIME_WAIT; it never lets two listeners share a port.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec)) return fail();
  if (acceptor.bind(endpoint, ec)) return fail();
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail();

  std::unique_ptr<HttpServer> server(new HttpServer(std::move(acceptor), std::move(handler)));
  Spawn(io.get_executor(), server->AcceptLoop(), "accept loop");
  return server;
}

std::string HttpServer::URL() const { return "http://" + FormatEndpoint(endpoint_); }

asio::awaitable<void> HttpServer::AcceptLoop() {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: say so, and keep serving the
      // connections that exist after a pause instead of spinning.
      logging::Print("accept: " + ec.message());
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(kAsTuple);
      continue;
    }
    Spawn(executor, ServeConnection(std::make_shared<HttpConn>(std::move(socket)), handler_),
          "HTTP connection");
  }
}

}  // namespace talvoro::devhub
