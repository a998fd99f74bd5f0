// A loopback TLS server that offers a client only one thing: suites with no
// certificate at all (anonymous Diffie-Hellman), or TLS 1.0 alone, or, as
// the control, TLS 1.2 alone with a certificate. A client that must refuse
// the first two shows here whether it does: the server counts the handshakes
// that completed and keeps what came after them (a WebSocket client's
// upgrade request, say).
//
// It takes connections one after another on a thread of its own and closes
// each after its first read. Every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/errors/error.h"
#include "tests/support/test_certificate.h"

namespace talvoro::testing {

class WeakTlsServer {
 public:
  enum class Offer { kAnonymousOnly, kTls10Only, kTls12Only };

  // certificate: the server's, for kTls10Only and kTls12Only (unused for
  // kAnonymousOnly, which has none).
  static Result<std::unique_ptr<WeakTlsServer>> Start(Offer offer,
                                                      const TestCertificate& certificate);
  ~WeakTlsServer();
  WeakTlsServer(const WeakTlsServer&) = delete;
  WeakTlsServer& operator=(const WeakTlsServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:port": the node.apiUrl that leads a node here.
  std::string HTTPBase() const;

  // Connections taken, handshakes completed, and the bytes read after them.
  std::size_t Connections() const;
  std::size_t Handshakes() const;
  std::string Received() const;
  // Until n connections have been taken and dealt with, or timeout.
  bool WaitForConnections(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  WeakTlsServer() = default;
  void AcceptLoop();
  void Serve(int fd);

  void* ctx_ = nullptr;  // SSL_CTX, owned
  int listen_fd_ = -1;
  int wake_read_fd_ = -1;
  int wake_write_fd_ = -1;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  int serving_fd_ = -1;  // the connection being served, to wake at the end
  std::size_t connections_ = 0;
  std::size_t handshakes_ = 0;
  std::string received_;
};

}  // namespace talvoro::testing
