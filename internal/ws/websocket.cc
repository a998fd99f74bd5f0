// The only translation unit with Beast in it: Beast is heavy to compile.
#include "internal/ws/websocket.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/proxy/proxy.h"
#include "internal/ws/resolve.h"
#include "internal/ws/tunnel.h"
#include "internal/ws/url.h"

namespace talvoro::ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr char kUserAgent[] = "talvoro-node/0.1.0";
// Outgoing frames carry at most this many bytes.
constexpr std::size_t kFrameBytes = 4096;
// Bound on the replies the client writes by itself (close echo) and on the
// closing handshake that follows.
constexpr std::chrono::seconds kReplyTimeout{1};
constexpr std::string_view kClosedByUser = "use of closed network connection";

std::string_view CloseCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake";
    default: return "";
  }
}

// "websocket: close 1000 (normal)", with ": reason" when the server gave one.
std::string CloseText(const websocket::close_reason& cr) {
  const int code = cr.code == websocket::close_code::none ? 1005 : static_cast<int>(cr.code);
  std::string text = "websocket: close " + std::to_string(code);
  if (const auto name = CloseCodeName(code); !name.empty()) {
    text += " (" + std::string(name) + ")";
  }
  if (!cr.reason.empty()) text += ": " + std::string(cr.reason.data(), cr.reason.size());
  return text;
}

bool IsTimeout(const error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::timed_out;
}

bool IsWebSocketError(const error_code& ec) {
  return ec.category() == make_error_code(websocket::error::closed).category();
}

bool IsIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

Result<std::unique_ptr<ssl::context>> MakeTLSContext() {
  try {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    error_code ec;
    // The platform's trust store; OpenSSL honours SSL_CERT_FILE and
    // SSL_CERT_DIR here.
    ctx->set_default_verify_paths(ec);
    if (!ec) ctx->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return Fail("tls: " + ec.message());
    return ctx;
  } catch (const std::exception& e) {
    return Fail(std::string("tls: ") + e.what());
  }
}

// One connection. Beast streams are not thread-safe, so everything that
// touches the stream runs on the connection's own I/O thread; the public
// calls post their work there and wait for it. Handlers capture a raw
// `this`: the destructor joins the I/O thread before anything dies, and the
// I/O thread never holds an owning reference, so it can never be the one to
// run the destructor.
template <bool kTLS>
class Connection final : public Conn {
 public:
  using Next = std::conditional_t<kTLS, ssl::stream<tcp::socket>, tcp::socket>;
  using Stream = websocket::stream<Next>;

  Connection() requires(!kTLS) : ws_(io_), dial_timer_(io_) { StartThread(); }
  explicit Connection(std::unique_ptr<ssl::context> tls) requires(kTLS)
      : tls_(std::move(tls)), ws_(io_, *tls_), dial_timer_(io_) {
    StartThread();
  }

  ~Connection() override {
    asio::post(io_, [this] {
      CloseSocket();
      dial_timer_.cancel();
      io_.stop();
    });
    thread_.join();
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connect (directly or through the proxy), TLS, opening handshake; all
  // before deadline.
  Status Open(const URL& url, const std::optional<proxy::Proxy>& proxy, Clock::time_point deadline) {
    const auto remaining = [deadline] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    };
    const std::string host_port = url.HostHeader().find(':') != std::string::npos
                                      ? url.HostHeader()
                                      : url.HostHeader() + ":" + std::to_string(url.port);

    // Step 1: a connected TCP socket.
    if (proxy) {
      auto tunnel = OpenTunnel(*proxy, url.host, url.port, remaining());
      if (!tunnel) return Fail(tunnel.error());
      sockaddr_storage local{};
      socklen_t len = sizeof local;
      const bool v6 = getsockname(tunnel->get(), reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
                      local.ss_family == AF_INET6;
      const int fd = tunnel->get();
      const error_code ec = Await([this, v6, fd](auto done) {
        error_code assign_ec;
        Socket().assign(v6 ? tcp::v6() : tcp::v4(), fd, assign_ec);
        done(assign_ec);
      });
      if (ec) return Fail("proxy " + proxy->Redacted() + ": " + ec.message());
      tunnel->release();  // the socket owns it now
      ArmDialTimer(deadline);
    } else {
      auto addresses = ResolveHost(url.host, remaining());
      if (!addresses) return Fail(addresses.error());
      std::vector<tcp::endpoint> endpoints;
      for (const auto& a : *addresses) {
        error_code ec;
        const auto ip = asio::ip::make_address(a, ec);
        if (!ec) endpoints.emplace_back(ip, static_cast<unsigned short>(url.port));
      }
      ArmDialTimer(deadline);
      const error_code ec = Await([this, &endpoints](auto done) {
        asio::async_connect(Socket(), endpoints,
                            [done](error_code connect_ec, const tcp::endpoint&) mutable {
                              done(connect_ec);
                            });
      });
      if (ec) return Fail(DialError("dial tcp " + host_port, ec));
    }

    // Step 2: TLS for the address's host: SNI (names only, never IP
    // literals) and the certificate checked against the host.
    if constexpr (kTLS) {
      const std::string host = url.host;
      const error_code ec = Await([this, host](auto done) {
        if (!IsIPLiteral(host)) {
          // SSL_set_tlsext_host_name, without the macro's C-style cast.
          SSL_ctrl(ws_.next_layer().native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME,
                   TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
        }
        error_code verify_ec;
        ws_.next_layer().set_verify_callback(ssl::host_name_verification(host), verify_ec);
        if (verify_ec) {
          done(verify_ec);
          return;
        }
        ws_.next_layer().async_handshake(ssl::stream_base::client,
                                         [done](error_code tls_ec) mutable { done(tls_ec); });
      });
      if (ec) return Fail(DialError("tls handshake with " + url.host, ec));
    }

    // Step 3: the opening handshake, bounded by what is left of the dial.
    const auto handshake_budget = remaining();
    if (handshake_budget.count() <= 0) return Fail(std::string("websocket handshake: i/o timeout"));
    const error_code ec = Await([this, &url, handshake_budget](auto done) {
      websocket::stream_base::timeout opt{};
      opt.handshake_timeout = handshake_budget;
      opt.idle_timeout = websocket::stream_base::none();
      opt.keep_alive_pings = false;
      ws_.set_option(opt);
      ws_.set_option(websocket::stream_base::decorator(
          [](websocket::request_type& req) {
            req.set(beast::http::field::user_agent, kUserAgent);
            req.set(beast::http::field::connection, "Upgrade");
          }));
      websocket::permessage_deflate no_compression;
      no_compression.client_enable = false;
      no_compression.server_enable = false;
      ws_.set_option(no_compression);
      // Must be set before the handshake; frames then carry at most this.
      ws_.write_buffer_bytes(kFrameBytes);
      ws_.auto_fragment(true);
      // Messages of any size are read whole.
      ws_.read_message_max(0);
      ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) close_received_ = true;
      });
      ws_.async_handshake(url.HostHeader(), url.target, [this, done](error_code hs_ec) mutable {
        if (!hs_ec) OnOpen();
        done(hs_ec);
      });
    });
    if (ec) return Fail(HandshakeError(ec));
    return {};
  }

  Status WriteText(std::string_view data) override {
    {
      std::lock_guard<std::mutex> lock(write_mu_);
      if (write_error_) return Fail(*write_error_);
    }
    auto result = std::make_shared<std::promise<std::optional<Error>>>();
    auto future = result->get_future();
    asio::post(io_, [this, data, result] {
      ws_.async_write(asio::buffer(data.data(), data.size()),
                      [this, result](error_code ec, std::size_t) {
                        if (ec) {
                          result->set_value(Error(WriteError(ec)));
                        } else {
                          result->set_value(std::nullopt);
                        }
                      });
    });
    auto error = future.get();
    if (!error) return {};
    std::lock_guard<std::mutex> lock(write_mu_);
    if (!write_error_) write_error_ = std::move(*error);
    return Fail(*write_error_);
  }

  Result<Message> Read() override {
    // The op holds a reference to the dynamic buffer, so both live here.
    struct Pending {
      std::string data;
      decltype(asio::dynamic_buffer(std::declval<std::string&>())) buffer{asio::dynamic_buffer(data)};
      std::promise<Result<Message>> result;
    };
    auto pending = std::make_shared<Pending>();
    auto future = pending->result.get_future();
    asio::post(io_, [this, pending] {
      ws_.async_read(pending->buffer, [this, pending](error_code ec, std::size_t) {
        if (ec) {
          pending->result.set_value(Fail(ReadError(ec)));
          return;
        }
        pending->result.set_value(Message{ws_.got_binary(), std::move(pending->data)});
      });
    });
    return future.get();
  }

  void Close() override {
    closed_by_user_ = true;
    asio::post(io_, [this] { CloseSocket(); });
  }

 private:
  tcp::socket& Socket() { return beast::get_lowest_layer(ws_); }

  void StartThread() {
    guard_.emplace(asio::make_work_guard(io_));
    thread_ = std::thread([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A handler threw (out of memory): keep serving the others.
        }
      }
    });
  }

  // Runs start(done) on the I/O thread and waits until done(ec) is called.
  template <class Start>
  error_code Await(Start start) {
    auto result = std::make_shared<std::promise<error_code>>();
    auto future = result->get_future();
    asio::post(io_, [start = std::move(start), result]() mutable {
      start([result](error_code ec) { result->set_value(ec); });
    });
    return future.get();
  }

  // Closing the socket makes whatever dial step is pending fail; the flag
  // tells the failure apart from others.
  void ArmDialTimer(Clock::time_point deadline) {
    asio::post(io_, [this, deadline] {
      dial_timer_.expires_at(deadline);
      dial_timer_.async_wait([this](error_code ec) {
        if (ec || !dialing_) return;
        dial_timed_out_ = true;
        CloseSocket();
      });
    });
  }

  // On the I/O thread, right after the opening handshake.
  void OnOpen() {
    dialing_ = false;
    dial_timer_.cancel();
    ws_.text(true);
    // From now on the timer only bounds the closing handshake that follows
    // a close frame (the echo and the wait for the server's end).
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = kReplyTimeout;
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws_.set_option(opt);
    // Every chat token is a small message of its own; Nagle's algorithm
    // with delayed ACKs would hold them back.
    error_code ignored;
    Socket().set_option(tcp::no_delay(true), ignored);
  }

  void CloseSocket() {
    error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
  }

  std::string DialError(const std::string& what, const error_code& ec) const {
    if (dial_timed_out_ || IsTimeout(ec)) return what + ": i/o timeout";
    return what + ": " + ec.message();
  }

  std::string HandshakeError(const error_code& ec) const {
    if (dial_timed_out_ || IsTimeout(ec)) return "websocket handshake: i/o timeout";
    // Whatever the server answered instead of a valid 101 (its body
    // included) stays out of the error.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
        ec == beast::http::error::end_of_stream) {
      return "websocket handshake: unexpected EOF";
    }
    if (ec == websocket::condition::handshake_failed || IsWebSocketError(ec) ||
        ec.category() == make_error_code(beast::http::error::end_of_stream).category()) {
      return "websocket: bad handshake";
    }
    return "websocket handshake: " + ec.message();
  }

  // On the I/O thread.
  std::string ReadError(const error_code& ec) const {
    if (close_received_ || ec == websocket::error::closed) return CloseText(ws_.reason());
    if (closed_by_user_) return std::string(kClosedByUser);
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return "websocket: unexpected EOF";
    }
    if (IsTimeout(ec)) return "websocket: i/o timeout";
    if (IsWebSocketError(ec)) return "websocket: protocol violation: " + ec.message();
    return "websocket: read: " + ec.message();
  }

  // On the I/O thread.
  std::string WriteError(const error_code& ec) const {
    if (closed_by_user_) return std::string(kClosedByUser);
    if (close_received_) return "websocket: close sent";
    return "websocket: write: " + ec.message();
  }

  asio::io_context io_;
  std::unique_ptr<ssl::context> tls_;  // must outlive ws_
  Stream ws_;
  asio::steady_timer dial_timer_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;

  std::atomic<bool> closed_by_user_{false};
  std::atomic<bool> dial_timed_out_{false};
  bool dialing_ = true;          // I/O thread only
  bool close_received_ = false;  // I/O thread only

  std::mutex write_mu_;
  std::optional<Error> write_error_;
};

template <class C>
Result<std::shared_ptr<Conn>> OpenConnection(std::shared_ptr<C> conn, const URL& url,
                                             const std::optional<proxy::Proxy>& proxy,
                                             Clock::time_point deadline) {
  if (auto st = conn->Open(url, proxy, deadline); !st) return Fail(st.error());
  return std::shared_ptr<Conn>(std::move(conn));
}

}  // namespace

Result<std::shared_ptr<Conn>> Dial(const std::string& url_text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto url = ParseURL(url_text);
  if (!url) return Fail(url.error());
  auto proxy = proxy::FromEnvironment(url->tls ? "https" : "http", url->host, url->port);
  if (!proxy) return Fail(proxy.error());
  try {
    if (url->tls) {
      auto tls = MakeTLSContext();
      if (!tls) return Fail(tls.error());
      return OpenConnection(std::make_shared<Connection<true>>(std::move(*tls)), *url, *proxy,
                            deadline);
    }
    return OpenConnection(std::make_shared<Connection<false>>(), *url, *proxy, deadline);
  } catch (const std::exception& e) {
    // Thread creation, allocation: nothing the caller can tell apart.
    return Fail(std::string("websocket: ") + e.what());
  }
}

}  // namespace talvoro::ws
