// A scriptable HTTP/1.1 server on 127.0.0.1 for tests: it records every
// request and answers each from a handler the test supplies. The answer can
// wait before it starts, and its body can be streamed in pieces with pauses
// between them (chunked, or delimited by closing the connection), so that a
// test can play a slow server or a streaming chat backend.
//
//   auto server = HttpDouble::Start([](const HttpRequest& r) {
//     HttpResponse a;
//     a.body = R"({"data":[{"id":"m1"}]})";
//     return a;
//   });
//   ASSERT_TRUE(server) << server.error().message();
//   ... GET (*server)->URL() + "/models" ...
//   EXPECT_EQ((*server)->Requests()[0].target, "/models");
//
// StartTLS serves HTTPS with a certificate the test supplies (see
// TestCertificate in api_server_double.h), so that a test can show that a
// client checks it.
//
// Each connection is served on a thread of its own; connections may carry
// several requests (keep-alive). The destructor stops everything promptly,
// also while a client is stuck sending or not reading, or an answer waits in
// its delay or between pieces.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/errors/error.h"

namespace talvoro::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as on the request line: "/models?x=1"
  std::string version;  // "HTTP/1.1"
  Headers headers;      // in arrival order, names as sent
  std::string body;

  // The value of the first header of that name (letter case ignored), or
  // nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// One piece of a streamed body.
struct HttpChunk {
  std::chrono::milliseconds pause{0};  // waited before the piece is sent
  std::string data;
};

enum class BodyFraming {
  kContentLength,  // "Content-Length"; the body is sent whole
  kChunked,        // "Transfer-Encoding: chunked"; pieces as chunks
  kClose,          // no length; the connection closes after the last piece
};

struct HttpResponse {
  int status = 200;
  std::string reason;  // empty: the usual phrase for the status
  Headers headers;     // framing headers are added by the server
  std::chrono::milliseconds delay{0};  // before anything is sent

  // The body is `body`, then every piece of `chunks` in order, then each
  // piece that `next_chunk` returns until it returns nullopt. next_chunk runs
  // on the connection's thread and may block (e.g. on a latch the test
  // releases), but must return once the test is done with the server.
  std::string body;
  std::vector<HttpChunk> chunks;
  std::function<std::optional<std::string>()> next_chunk;
  // Called after each piece of chunks / next_chunk went out, with its index.
  std::function<void(size_t)> on_chunk_sent;
  // Default: kContentLength when the body is `body` alone, kChunked when
  // there are pieces.
  std::optional<BodyFraming> framing;

  // Close the connection without answering at all (after the delay).
  bool drop = false;
  // Close the connection after the pieces without finishing the body: a
  // chunked body lacks its last chunk, a declared length is one byte more
  // than what was sent. (A close-delimited body cannot be broken off.)
  bool break_off = false;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpDouble {
 public:
  static Result<std::unique_ptr<HttpDouble>> Start(HttpHandler handler);
  // HTTPS with the certificate chain and key given in PEM.
  static Result<std::unique_ptr<HttpDouble>> StartTLS(HttpHandler handler,
                                                      const std::string& cert_pem,
                                                      const std::string& key_pem);
  ~HttpDouble();
  HttpDouble(const HttpDouble&) = delete;
  HttpDouble& operator=(const HttpDouble&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" ("https" with TLS), or with another host name
  // that maps to the loopback address (kProxyTestHost, for requests through
  // a proxy).
  std::string URL() const;
  std::string URL(std::string_view host) const;

  // Replaces the handler for requests that arrive from now on.
  void SetHandler(HttpHandler handler);

  // Every request received so far, whole, in arrival order.
  std::vector<HttpRequest> Requests() const;
  // Waits until at least n requests arrived; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far.
  size_t Connections() const;

 private:
  HttpDouble() = default;
  static Result<std::unique_ptr<HttpDouble>> Open(HttpHandler handler, void* tls);
  void AcceptLoop();
  struct Link;
  void Serve(int fd);
  bool SendResponse(const Link& link, const HttpRequest& request, HttpResponse response,
                    bool* keep_alive);

  int listen_fd_ = -1;
  int wake_read_fd_ = -1;   // readable once Stop has begun: ends every wait
  int wake_write_fd_ = -1;
  int port_ = 0;
  void* tls_ = nullptr;  // SSL_CTX*, when serving HTTPS
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  HttpHandler handler_;
  std::vector<HttpRequest> requests_;
  size_t connections_ = 0;
  std::vector<std::thread> threads_;  // connection threads
  std::thread acceptor_;
};

}  // namespace talvoro::testing
