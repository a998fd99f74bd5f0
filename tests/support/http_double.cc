/*
 * Runs a loopback HTTP/1.1 server. Open binds the socket and starts an accept thread, which gives
 * each connection its own thread in Serve. Serve reads a head and a body, records the request,
 * calls the handler and passes the answer to SendResponse, looping while the connection is kept
 * alive. Link hides whether the bytes go plain or through TLS. Sockets are non-blocking and their
 * waits share one wake pipe, so a single byte from the destructor ends them. While the server
 * runs, mu_ guards the handler, the recorded requests, the connection count and the thread list.
 */
#include "tests/support/http_double.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace talvoro::testing {
namespace {

// Requests are small; a head larger than this is a broken client.
constexpr size_t kMaxHead = 1 << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for negative values, which a header
  // byte above 0x7F gives where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The phrase is only informative in HTTP, so a code not listed still makes a valid status line:
// 418 gives "HTTP/1.1 418 Status".
const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

enum class Wait { kReady, kStopped, kTimeout };

// Waits for events on fd, or for the wake descriptor to become readable
// (the server is stopping). timeout_ms < 0 waits without limit.
Wait PollFd(int fd, short events, int wake_fd, int timeout_ms) {
  // The wake descriptor comes first so that a count of 1 leaves fd out, which turns the call into
  // a sleep that a stop can interrupt.
  pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, events, 0}};
  const nfds_t n = fd >= 0 ? 2 : 1;
  for (;;) {
    const int r = ::poll(fds, n, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Wait::kStopped;  // treat as fatal for this connection
    if (r == 0) return Wait::kTimeout;
    // Checked before fd, so a stop wins when both are ready. kReady also covers a hang-up or an
    // error on fd; the caller's next recv or send then reports it.
    if (fds[0].revents != 0) return Wait::kStopped;
    return Wait::kReady;
  }
}

// Here the time-out is the success: true means that the full time passed. A zero or negative
// duration returns true without looking at the wake pipe.
bool SleepUnlessStopped(int wake_fd, std::chrono::milliseconds d) {
  if (d.count() <= 0) return true;
  return PollFd(-1, 0, wake_fd, static_cast<int>(d.count())) == Wait::kTimeout;
}

// Reads what is there (at least one byte) into buf. False on end of stream,
// error, or stop.
bool ReadMore(int fd, int wake_fd, std::string* buf) {
  if (PollFd(fd, POLLIN, wake_fd, -1) != Wait::kReady) return false;
  char tmp[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf->append(tmp, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Readiness is only a hint, so a recv that finds nothing goes back to waiting. End of stream
      // (n == 0) matches none of these cases and falls through to false.
      if (PollFd(fd, POLLIN, wake_fd, -1) != Wait::kReady) return false;
      continue;
    }
    return false;
  }
}

// Writes all of data; the socket is non-blocking, so a client that does not
// read makes this wait in poll, where a stop still reaches it.
bool WriteAll(int fd, int wake_fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a vanished client show up as EPIPE here instead of raising SIGPIPE. send
    // may take only part of the data; the rest goes round the loop again.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (PollFd(fd, POLLOUT, wake_fd, -1) != Wait::kReady) return false;
      continue;
    }
    return false;
  }
  return true;
}

// After an OpenSSL call on the non-blocking socket returned r: waits for
// what it needs. False when the call failed for good, or on stop.
bool WaitForTLS(SSL* ssl, int r, int fd, int wake_fd) {
  // The direction comes from OpenSSL and not from the caller's operation, because a TLS read can
  // need to write and a write can need to read. A clean close by the peer lands in the default
  // case, so Read reports it as end of stream.
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ:
      return PollFd(fd, POLLIN, wake_fd, -1) == Wait::kReady;
    case SSL_ERROR_WANT_WRITE:
      return PollFd(fd, POLLOUT, wake_fd, -1) == Wait::kReady;
    default:
      return false;
  }
}

std::string OpenSSLError(const std::string& what) {
  char text[256] = "unknown error";
  // Takes the oldest error from this thread's queue; the preset text stays when the queue is
  // empty.
  if (const unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, text, sizeof text);
  }
  return what + ": " + text;
}

bool SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string ChunkFrame(std::string_view data) {
  // Twenty characters hold any 64-bit size, which needs at most 16 hex digits, so to_chars cannot
  // fail here. 26 bytes of data become "1a\r\n", the data, "\r\n". Empty data would give
  // "0\r\n\r\n", the mark that ends a chunked body, so callers must not frame it.
  char size[20];
  auto [end, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
  std::string out(size, end);
  out += "\r\n";
  out += data;
  out += "\r\n";
  return out;
}

// Parses the head (request line and headers, without the blank line).
bool ParseHead(std::string_view head, HttpRequest* r) {
  size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  // Splits at the first and the last space. In "GET /models HTTP/1.1" they are at 3 and 11, so the
  // target is the 7 characters from 4. With a single space both searches find the same one, and
  // the line is refused.
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  r->method = std::string(line.substr(0, sp1));
  r->target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  r->version = std::string(line.substr(sp2 + 1));
  while (eol != std::string_view::npos) {
    const size_t start = eol + 2;
    eol = head.find("\r\n", start);
    // On the last header line eol is npos, which as a count means the rest of the head; the loop
    // then ends.
    const std::string_view h = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    if (h.empty()) continue;
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos) return false;
    r->headers.emplace_back(std::string(h.substr(0, colon)), std::string(Trim(h.substr(colon + 1))));
  }
  return true;
}

// Closes a descriptor when the scope ends.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// One accepted connection, plain or TLS.
struct HttpDouble::Link {
  // Link owns nothing: Serve closes the descriptor and frees the SSL object, and both must outlive
  // the Link.
  int fd;
  int wake_fd;
  SSL* ssl = nullptr;

  bool Read(std::string* buf) const {
    if (ssl == nullptr) return ReadMore(fd, wake_fd, buf);
    // OpenSSL may hold decrypted bytes already, so read before polling.
    char tmp[16 * 1024];
    for (;;) {
      const int n = SSL_read(ssl, tmp, sizeof tmp);
      if (n > 0) {
        buf->append(tmp, static_cast<size_t>(n));
        return true;
      }
      if (!WaitForTLS(ssl, n, fd, wake_fd)) return false;
    }
  }

  bool Write(std::string_view data) const {
    if (ssl == nullptr) return WriteAll(fd, wake_fd, data);
    while (!data.empty()) {
      // SSL_write takes an int, so large data goes out in steps of at most 1 MiB. data moves on
      // only after a success, so a retry after waiting offers the same bytes and length, as
      // OpenSSL requires.
      const int want = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
      const int n = SSL_write(ssl, data.data(), want);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (!WaitForTLS(ssl, n, fd, wake_fd)) {
        return false;
      }
    }
    return true;
  }
};

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  const std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == want) return v;
  }
  return std::nullopt;
}

Result<std::unique_ptr<HttpDouble>> HttpDouble::StartTLS(HttpHandler handler,
                                                         const std::string& cert_pem,
                                                         const std::string& key_pem) {
  struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
  };
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
  };
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Fail(OpenSSLError("SSL_CTX_new"));
  // A memory BIO reads the PEM text in place, so the strings must outlive it; the caller's
  // references do.
  std::unique_ptr<BIO, BioFree> cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  std::unique_ptr<BIO, BioFree> key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!cert_bio || !key_bio) return Fail(OpenSSLError("BIO_new_mem_buf"));
  std::unique_ptr<X509, CertFree> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key) return Fail(OpenSSLError("test certificate"));
  // The certificate goes in first, so that loading the key also checks that the two match. The
  // context takes its own references, which lets the local owners free theirs on return.
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    return Fail(OpenSSLError("SSL_CTX_use_certificate"));
  }
  // With partial writes SSL_write can return after part of the data, which is why Link::Write
  // loops on the count it gets.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  return Open(std::move(handler), ctx.release());
}

Result<std::unique_ptr<HttpDouble>> HttpDouble::Start(HttpHandler handler) {
  return Open(std::move(handler), nullptr);
}

Result<std::unique_ptr<HttpDouble>> HttpDouble::Open(HttpHandler handler, void* tls) {
  // From here a failed step just returns: the destructor closes the descriptors opened so far,
  // skips those still at -1 and joins only a thread that was started.
  std::unique_ptr<HttpDouble> d(new HttpDouble());
  d->tls_ = tls;  // owned from here on, also when the start fails
  d->handler_ = std::move(handler);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  d->wake_read_fd_ = pipe_fds[0];
  d->wake_write_fd_ = pipe_fds[1];

  d->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (d->listen_fd_ < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers running side by side do not collide.
  // getsockname below reads back the one chosen.
  addr.sin_port = 0;
  // The listening socket must not block: a client can vanish between poll and accept4, and a
  // blocked accept4 would not see the wake pipe.
  if (::bind(d->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(d->listen_fd_, 64) != 0 || !SetNonBlocking(d->listen_fd_)) {
    return Fail(std::string("listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(d->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(std::string("getsockname: ") + std::strerror(errno));
  }
  d->port_ = ntohs(addr.sin_port);
  // Started last, so the thread sees every field set and port_ needs no lock. The raw pointer
  // stays valid because the object lives on the heap and its destructor joins the thread.
  d->acceptor_ = std::thread([raw = d.get()] { raw->AcceptLoop(); });
  return d;
}

HttpDouble::~HttpDouble() {
  // Set before the wake byte, for the loops that test the flag rather than the pipe, such as the
  // one that calls next_chunk.
  stopping_ = true;
  if (wake_write_fd_ >= 0) {
    // Never read: the pipe stays readable and ends every wait from now on.
    const char byte = 1;
    while (::write(wake_write_fd_, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor is gone, so the list no longer grows.
  for (std::thread& t : threads_) t.join();
  // Closed only after the joins; earlier, a thread could still be polling a number that the system
  // had already given to another file.
  for (int fd : {listen_fd_, wake_read_fd_, wake_write_fd_}) {
    if (fd >= 0) ::close(fd);
  }
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::string HttpDouble::URL() const { return URL("127.0.0.1"); }

std::string HttpDouble::URL(std::string_view host) const {
  return (tls_ != nullptr ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_);
}

void HttpDouble::SetHandler(HttpHandler handler) {
  // Serve copies the handler under this same lock, so a request already being answered finishes
  // with the old one.
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

std::vector<HttpRequest> HttpDouble::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool HttpDouble::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The condition is tested before the first wait, so requests that arrived earlier count and can
  // make this return at once.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

size_t HttpDouble::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

void HttpDouble::AcceptLoop() {
  while (!stopping_) {
    if (PollFd(listen_fd_, POLLIN, wake_read_fd_, -1) != Wait::kReady) return;
    // The flags are given here because on Linux an accepted socket does not inherit O_NONBLOCK
    // from the listening one.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;  // the client gave up already, or EAGAIN
    // Pieces of a streamed answer go out at once, as a streaming server
    // sends them.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    ++connections_;
    // Threads stay in the list after they finish, until the destructor joins them. They must not
    // be detached, since Serve uses this object's fields.
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpDouble::Serve(int fd) {
  // Declared before ssl, so it is destroyed after it: the SSL object is freed while its descriptor
  // is still open. SSL_set_fd does not take over closing the descriptor.
  FdCloser closer{fd};
  Link link{fd, wake_read_fd_};
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  std::unique_ptr<SSL, SslFree> ssl;
  if (tls_ != nullptr) {
    // OpenSSL writes with write(2): a client that went away must give
    // EPIPE on this thread, not end the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    ssl.reset(SSL_new(static_cast<SSL_CTX*>(tls_)));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return;
    for (;;) {
      const int r = SSL_accept(ssl.get());
      if (r == 1) break;
      if (!WaitForTLS(ssl.get(), r, fd, wake_read_fd_)) return;
    }
    link.ssl = ssl.get();
  }
  // Kept across requests, as one read can bring the end of this request and the start of the next.
  std::string buf;
  for (;;) {
    // Step 1: the head.
    size_t head_end;
    // Searches before reading, because the next head may already be in the buffer. A client that
    // closes between requests ends the thread here.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || !link.Read(&buf)) return;
    }
    HttpRequest request;
    if (!ParseHead(std::string_view(buf).substr(0, head_end), &request)) return;
    buf.erase(0, head_end + 4);

    // Step 2: the body, by Content-Length (the only framing our clients use
    // for requests).
    if (request.Header("Transfer-Encoding")) {
      link.Write("HTTP/1.1 501 Not Implemented\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    size_t length = 0;
    if (auto cl = request.Header("Content-Length")) {
      // The whole value must be a number: "12x" stops at the x, "-1" does not parse and an
      // overflow sets ec. Each ends the connection without an answer or a recorded request.
      auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
      if (ec != std::errc() || end != cl->data() + cl->size()) return;
    }
    if (auto expect = request.Header("Expect"); expect && Lower(*expect) == "100-continue") {
      // Must go out before the body is read, because a client that sent Expect may hold its body
      // back until it sees this.
      if (!link.Write("HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    while (buf.size() < length) {
      if (!link.Read(&buf)) return;
    }
    request.body = buf.substr(0, length);
    buf.erase(0, length);

    // Step 3: record it, then answer.
    HttpHandler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the handler runs, so a client that has its answer can be sure to find the
      // request in Requests(), and dropped requests are listed too.
      requests_.push_back(request);
      // Copied under the lock but called outside it, so a handler may block, or call SetHandler or
      // Requests, without a deadlock on mu_.
      handler = handler_;
    }
    changed_.notify_all();
    HttpResponse response;
    if (handler) {
      response = handler(request);
    } else {
      response.status = 404;
    }
    // Other versions, such as HTTP/1.0, get one answer per connection. SendResponse can still
    // clear the flag when the framing needs a close.
    bool keep_alive = request.version == "HTTP/1.1";
    if (auto c = request.Header("Connection"); c && Lower(*c) == "close") keep_alive = false;
    // A false result also skips the close_notify below, so over TLS a body that was broken off
    // does not look properly ended.
    if (!SendResponse(link, request, std::move(response), &keep_alive)) return;
    if (!keep_alive) {
      // A close-delimited body over TLS ends with close_notify; one attempt
      // is enough for a test server.
      if (link.ssl != nullptr) SSL_shutdown(link.ssl);
      return;
    }
  }
}

bool HttpDouble::SendResponse(const Link& link, const HttpRequest& request,
                              HttpResponse response, bool* keep_alive) {
  if (!SleepUnlessStopped(wake_read_fd_, response.delay)) return false;
  if (response.drop) return false;

  const bool pieces = !response.chunks.empty() || response.next_chunk;
  const BodyFraming framing =
      response.framing.value_or(pieces ? BodyFraming::kChunked : BodyFraming::kContentLength);
  if (framing == BodyFraming::kContentLength && response.next_chunk) {
    // The length must be known up front.
    while (auto piece = response.next_chunk()) response.chunks.push_back({{}, std::move(*piece)});
    response.next_chunk = nullptr;
  }
  // These answers never carry a body, whatever the handler set. The head still states the framing,
  // so HEAD shows the length that a GET would have.
  const bool no_body = request.method == "HEAD" || response.status == 204 || response.status == 304;

  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     (response.reason.empty() ? Reason(response.status) : response.reason) + "\r\n";
  switch (framing) {
    case BodyFraming::kContentLength: {
      size_t total = response.body.size();
      for (const HttpChunk& c : response.chunks) total += c.data.size();
      // With a body of "abc" the head declares 4 bytes, so the client is still waiting for one
      // when the connection closes.
      if (response.break_off) ++total;
      head += "Content-Length: " + std::to_string(total) + "\r\n";
      break;
    }
    case BodyFraming::kChunked:
      head += "Transfer-Encoding: chunked\r\n";
      break;
    case BodyFraming::kClose:
      *keep_alive = false;
      break;
  }
  // Comes after the switch because kClose has just cleared the flag there.
  if (!*keep_alive) head += "Connection: close\r\n";
  for (const auto& [k, v] : response.headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  if (no_body) return link.Write(head);

  const auto frame = [&](std::string_view data) {
    return framing == BodyFraming::kChunked ? ChunkFrame(data) : std::string(data);
  };
  // The plain body travels in the same write as the head and is not a piece: on_chunk_sent is not
  // called for it, and index 0 is the first chunk.
  if (!response.body.empty()) head += frame(response.body);
  if (!link.Write(head)) return false;

  size_t index = 0;
  const auto send_piece = [&](const std::string& data) {
    // An empty chunk would end a chunked body early.
    if (!data.empty() && !link.Write(frame(data))) return false;
    // Also called for an empty piece, so the index counts pieces and not frames. It means that the
    // bytes were handed to the socket, not that the client has read them.
    if (response.on_chunk_sent) response.on_chunk_sent(index);
    ++index;
    return true;
  };
  for (const HttpChunk& c : response.chunks) {
    if (!SleepUnlessStopped(wake_read_fd_, c.pause) || !send_piece(c.data)) return false;
  }
  if (response.next_chunk) {
    // The wake pipe cannot interrupt next_chunk, so the flag is tested between calls. A call that
    // blocks holds up the destructor, which joins this thread.
    while (!stopping_) {
      std::optional<std::string> piece = response.next_chunk();
      if (!piece) break;
      if (!send_piece(*piece)) return false;
    }
  }
  if (response.break_off) return false;  // ends the connection here
  if (framing == BodyFraming::kChunked) return link.Write("0\r\n\r\n");
  return true;
}

}  // namespace talvoro::testing
