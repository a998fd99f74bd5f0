/*
 * Serves HTTP requests from a handler, one per connection, on a single thread that runs an asio
 * context. Listen binds the socket, queues AcceptLoop and then starts the thread. AcceptLoop
 * spawns Serve for each connection below the limit, and Serve reads the request, passes it through
 * ToRequest to the handler and writes the answer. The coroutines share Impl and take turns at
 * their co_awaits. The destructor stops the context and joins the thread before Impl is freed.
 */
#include "internal/status/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>
#include <cstdint>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/format/ascii.h"
#include "internal/platform/listen.h"

namespace talvoro::status {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Makes a co_await return its error code in a tuple instead of throwing, so a failed accept, read
// or write is dealt with in place.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::string FormatEndpoint(const tcp::endpoint& e) {
  const std::string host = e.address().to_string();
  // The brackets keep an IPv6 address's colons apart from the port's: ::1 with port 9464 gives
  // "[::1]:9464".
  return (e.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(e.port());
}

// The handler's view of a request read whole.
Request ToRequest(http::request<http::string_body> req, const tcp::socket& socket) {
  Request out;
  out.method = std::string(req.method_string());
  const std::string_view target = req.target();
  // "/echo?a=1" gives the path "/echo" and the query "a=1"; without a "?", q is npos and substr
  // takes the whole target.
  const size_t q = target.find('?');
  out.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
  for (const auto& field : req) {
    out.headers.emplace_back(format::ToLowerASCII(field.name_string()),
                             std::string(field.value()));
  }
  out.body = std::move(req.body());
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  // If the peer's address cannot be read, peer stays empty and loopback_peer false, so an unknown
  // peer does not count as local.
  if (!ec) {
    auto address = remote.address();
    // An IPv4 peer on a dual-stack socket shows as ::ffff:a.b.c.d.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    out.peer = address.to_string();
    out.loopback_peer = address.is_loopback();
  }
  return out;
}

}  // namespace

// Compares exactly, which works because ToRequest lower-cased the names. The pointer aims into
// headers and is good only while they are unchanged.
const std::string* Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

struct Server::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  tcp::endpoint endpoint;
  Handler handler;
  std::atomic<int> connections{0};
  std::thread thread;

  asio::awaitable<void> AcceptLoop() {
    asio::steady_timer pause(io);
    // Zero means the last accept worked. Failures in a row wait 10, 20, 40 and so on to 640 ms,
    // then 1000, as 1280 is over the cap.
    std::chrono::milliseconds backoff{0};
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors and the like: the next try would fail at once
        // for as long as that lasts, so it waits (kFirstAcceptPause up to
        // kMaxAcceptPause).
        backoff = backoff.count() == 0 ? kFirstAcceptPause : std::min(2 * backoff, kMaxAcceptPause);
        pause.expires_after(backoff);
        auto [waited] = co_await pause.async_wait(kAsTuple);
        if (waited == asio::error::operation_aborted) co_return;
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      if (connections.load() >= kMaxConnections) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      asio::co_spawn(io, Serve(std::move(socket)), asio::detached);
    }
  }

  // One request and its answer, then the close.
  asio::awaitable<void> Serve(tcp::socket socket) {
    ++connections;
    // Gives the connection's place back on every way out, the early co_return included; a missed
    // decrement would use up kMaxConnections for good.
    struct Count {
      std::atomic<int>& n;
      ~Count() { --n; }
    } count{connections};
    beast::tcp_stream stream(std::move(socket));
    // Set once and not renewed, so reading the request and writing the answer share one deadline.
    stream.expires_after(kRequestTimeout);
    beast::flat_buffer buffer(kMaxRequestHead);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxRequestHead);
    parser.body_limit(kMaxRequestBody);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAsTuple);

    http::response<http::string_body> res;
    res.version(11);
    res.keep_alive(false);
    res.set(http::field::server, "talvoro-node");
    Response answer;
    // The limit errors are tested before the general case, because they alone among read errors
    // get an answer.
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      answer = {413, "text/plain; charset=utf-8", "request too large\n", {}};
    } else if (ec) {
      co_return;  // closed, timed out or not HTTP: no answer
    } else {
      // The handler runs right here on the server's thread, so while it works no other connection
      // is accepted or served. The exception's text is not sent to the client.
      try {
        answer = handler(ToRequest(parser.release(), stream.socket()));
      } catch (const std::exception&) {
        answer = {500, "text/plain; charset=utf-8", "internal error\n", {}};
      }
    }
    res.result(static_cast<unsigned>(answer.status));
    res.set(http::field::content_type, answer.content_type);
    res.set(http::field::cache_control, "no-store");
    // set replaces a field of the same name: the handler can override the fields above, and of a
    // name it repeats the last value stands.
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    res.body() = std::move(answer.body);
    // Derives Content-Length from the body, so it has to come after the body is in place.
    res.prepare_payload();
    co_await http::async_write(stream, res, kAsTuple);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
};

Result<Address> ParseAddress(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return Fail("status address \"" + std::string(text) + "\": " + std::string(why));
  };
  // The last colon splits, so "[::1]:9464" gives "[::1]" and "9464". Text without a colon is all
  // port.
  const size_t colon = text.rfind(':');
  std::string_view host = colon == std::string_view::npos ? "127.0.0.1" : text.substr(0, colon);
  const std::string_view port_text = colon == std::string_view::npos ? text : text.substr(colon + 1);
  // Wider than a port, so that 65536 parses and is then refused by the range check instead of
  // wrapping to 0.
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return bad("port must be a number from 0 to 65535");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code aec;
  const auto address = asio::ip::make_address(std::string(host), aec);
  if (aec) return bad("host must be an IP address or localhost");
  return Address{address.to_string(), static_cast<uint16_t>(port)};
}

Result<std::unique_ptr<Server>> Server::Listen(const Address& address, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  boost::system::error_code ec;
  const tcp::endpoint want(asio::ip::make_address(address.host, ec), address.port);
  const std::string shown = FormatEndpoint(want);
  if (ec) return Fail(shown + ": " + ec.message());
  if (impl->acceptor.open(want.protocol(), ec); ec) return Fail(shown + ": " + ec.message());
  // A restart binds at once; a port in use stays refused (set the system's
  // way, listen.h).
  (void)platform::ClaimListenAddress(static_cast<std::uintptr_t>(impl->acceptor.native_handle()));
  if (impl->acceptor.bind(want, ec); ec) return Fail(shown + ": " + ec.message());
  if (impl->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Fail(shown + ": " + ec.message());
  }
  // Asked of the socket, not copied from want: for port 0 the system has only now chosen the real
  // one.
  impl->endpoint = impl->acceptor.local_endpoint(ec);
  if (ec) return Fail(shown + ": " + ec.message());
  // Queued before the thread starts, since run() returns at once when the context has no work.
  asio::co_spawn(impl->io, impl->AcceptLoop(), asio::detached);
  // The thread keeps a plain pointer: moving the unique_ptr into the Server leaves Impl where it
  // is, and the destructor joins before freeing it.
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] {
      for (;;) {
        try {
          raw->io.run();
          return;
        } catch (const std::exception&) {
          // An answer that could not be made ends that request only.
        }
      }
    });
  } catch (const std::system_error& e) {
    return Fail(shown + ": start thread: " + e.what());
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// stop makes run() return without waiting for open requests, but join waits for a handler in
// progress. The destructor must therefore not run on the server's own thread.
Server::~Server() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// The endpoint is set before the thread starts and not changed afterwards, so it can be read
// without a lock.
std::string Server::address() const { return FormatEndpoint(impl_->endpoint); }
uint16_t Server::port() const { return impl_->endpoint.port(); }

}  // namespace talvoro::status
