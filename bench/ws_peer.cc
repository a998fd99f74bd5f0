/*
 * Does blocking WebSocket I/O on plain threads: one thread accepts, each connection gets a thread
 * of its own, and the io_context is never run. Session threads feed a shared counter that messages
 * and WaitForMessages read under the same lock. Teardown sets a flag and shuts the sockets down,
 * so blocked calls return and the threads can be joined. BareWrite shares no state with the server
 * and needs only a port.
 */
#include "bench/ws_peer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace talvoro::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// count_mu guards count and waiting_for, release_mu guards released, and mu guards sockets and
// sessions. stopping is atomic because AcceptLoop reads it without a lock.
struct SinkServer::Impl {
  SinkOptions options;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread accept_thread;
  std::vector<std::thread> sessions;
  std::mutex mu;
  mutable std::mutex count_mu;
  mutable std::condition_variable count_cv;
  uint64_t count = 0;
  uint64_t waiting_for = UINT64_MAX;  // what WaitForMessages waits for
  std::atomic<bool> stopping{false};
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::mutex release_mu;
  std::condition_variable release_cv;
  bool released = false;

  // Wakes the waiter only once its count is reached: a wake-up per message
  // would cost the measured programs a context switch each.
  void Count() {
    std::lock_guard lock(count_mu);
    if (++count >= waiting_for) count_cv.notify_all();
  }

  void Session(std::shared_ptr<tcp::socket> sock) {
    beast::error_code ec;
    websocket::stream<tcp::socket&> ws(*sock);
    ws.read_message_max(0);
    ws.accept(ec);
    if (ec) return;
    beast::flat_buffer buf;
    for (uint64_t n = 0;; ++n) {
      ws.read(buf, ec);
      if (ec) return;
      if (options.on_message) {
        // flat_buffer keeps the message contiguous, so one view covers it. The view dies at the
        // consume below, so on_message must copy what it wants to keep.
        const auto data = buf.data();
        options.on_message(std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
      buf.consume(buf.size());
      Count();
      if (n == 0 && !options.after_greeting.empty()) {
        {
          std::unique_lock lock(release_mu);
          release_cv.wait(lock, [&] { return released || stopping.load(); });
        }
        ws.text(true);
        for (const std::string& m : options.after_greeting) {
          ws.write(asio::buffer(m), ec);
          if (ec) return;
        }
      }
    }
  }

  void AcceptLoop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(ioc);
      beast::error_code ec;
      acceptor.accept(*sock, ec);
      if (ec || stopping) return;
      sock->set_option(tcp::no_delay(true), ec);
      std::lock_guard lock(mu);
      // Held until the destructor, so its shutdown call still has a socket object to work on after
      // the session has returned.
      sockets.push_back(sock);
      sessions.emplace_back([this, sock] { Session(sock); });
    }
  }
};

SinkServer::SinkServer() : SinkServer(SinkOptions{}) {}

SinkServer::SinkServer(SinkOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->accept_thread = std::thread([this] { impl_->AcceptLoop(); });
}

void SinkServer::Release() {
  {
    std::lock_guard lock(impl_->release_mu);
    impl_->released = true;
  }
  impl_->release_cv.notify_all();
}

SinkServer::~SinkServer() {
  impl_->stopping = true;
  {
    // Taking the lock, though nothing is changed under it, closes a gap: a session that tested
    // stopping just before it was set is now really waiting, so the notify reaches it.
    std::lock_guard lock(impl_->release_mu);
  }
  impl_->release_cv.notify_all();
  // Wake the blocked accept and every blocked read.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Joined first, so that no session or socket can be added while the loops below walk the
  // vectors.
  impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mu);
    for (auto& s : impl_->sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
  }
  for (auto& t : impl_->sessions) t.join();
}

int SinkServer::port() const { return impl_->acceptor.local_endpoint().port(); }

uint64_t SinkServer::messages() const {
  std::lock_guard lock(impl_->count_mu);
  return impl_->count;
}

void SinkServer::WaitForMessages(uint64_t n) const {
  std::unique_lock lock(impl_->count_mu);
  // There is one slot, so one waiter at a time. With n = 100, messages 1 to 99 wake nobody and the
  // 100th notifies; if 100 are already in, the wait returns at once.
  impl_->waiting_for = n;
  impl_->count_cv.wait(lock, [&] { return impl_->count >= n; });
  impl_->waiting_for = UINT64_MAX;
}

uint64_t BareWrite(int port, const std::string& message, uint64_t count) {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  beast::error_code ec;
  ws.next_layer().connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return 0;
  ws.next_layer().set_option(tcp::no_delay(true), ec);
  ws.set_option(websocket::permessage_deflate{});
  ws.auto_fragment(true);
  // With auto_fragment this caps a frame's payload, so a 10000-byte message leaves as three
  // frames.
  ws.write_buffer_bytes(4096);
  ws.handshake("127.0.0.1", "/", ec);
  if (ec) return 0;
  ws.text(true);
  uint64_t written = 0;
  for (; written < count; ++written) {
    ws.write(asio::buffer(message), ec);
    if (ec) break;
  }
  ws.next_layer().close(ec);
  return written;
}

}  // namespace talvoro::bench
