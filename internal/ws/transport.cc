#include "internal/ws/transport.h"

#include "internal/ws/cancel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <system_error>
#include <utility>

namespace talvoro::ws {

Waited WaitFdOrCancel(int fd, short events, Deadline deadline, const DialCancel* cancel) {
  for (;;) {
    if (cancel != nullptr && cancel->requested()) return Waited::kCancelled;
    int timeout_ms = -1;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      // Rounded up: a poll that wakes a little early would only loop.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
    }
    // poll skips a negative descriptor: without a cancellation, the socket
    // alone.
    pollfd p[2] = {{fd, events, 0}, {cancel != nullptr ? cancel->wake_fd() : -1, POLLIN, 0}};
    const int rc = ::poll(p, 2, timeout_ms);
    if (rc > 0 && p[1].revents != 0) return Waited::kCancelled;
    if (rc > 0) return Waited::kReady;
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Waited::kReady;  // the call itself will report what is wrong
    if (deadline && Clock::now() >= *deadline) return Waited::kTimedOut;
  }
}

bool WaitFd(int fd, short events, Deadline deadline) {
  return WaitFdOrCancel(fd, events, deadline, nullptr) == Waited::kReady;
}

std::string ErrnoText(int err) { return std::generic_category().message(err); }

namespace {

Status MakeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Fail(ErrnoText(errno));
  return {};
}

class Plain final : public Transport {
 public:
  explicit Plain(UniqueFd fd) : fd_(std::move(fd)) {}

  Status Write(std::string_view data, Deadline deadline, std::size_t& written) override {
    written = 0;
    while (written < data.size()) {
      const ssize_t n = ::send(fd_.get(), data.data() + written, data.size() - written,
                               MSG_NOSIGNAL);
      if (n >= 0) {
        written += static_cast<std::size_t>(n);
        WriteProgressed();
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoText(errno));
      if (!WaitFd(fd_.get(), POLLOUT, deadline)) return Fail(std::string(kTimeoutText));
    }
    return {};
  }

  Result<std::size_t> ReadSome(char* buf, std::size_t size, Deadline deadline) override {
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buf, size, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoText(errno));
      if (!WaitFd(fd_.get(), POLLIN, deadline)) return Fail(std::string(kTimeoutText));
    }
  }

  // The kernel wakes every poll on the socket; the calls that follow fail.
  void Shutdown() override { ::shutdown(fd_.get(), SHUT_RDWR); }

 private:
  UniqueFd fd_;
};

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The reason of the first queued OpenSSL error, else fallback.
std::string SslErrorText(std::string fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? std::string(reason) : "tls error " + std::to_string(e);
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// One SSL object shared by a reading and a writing thread. OpenSSL objects
// are not thread-safe, so every SSL_* call runs under ssl_mu_; the lock is
// never held while waiting for the socket, otherwise a reader parked in
// poll() would stall every writer (and the other way round). That is safe
// because a WANT_READ/WANT_WRITE answer only says what the socket must do
// before the same call is retried; the other thread's calls in between do
// not consume what this one waits for (only SSL_read reads records).
class TLS final : public Transport {
 public:
  TLS(UniqueFd fd, std::unique_ptr<SSL_CTX, CtxFree> ctx, std::unique_ptr<SSL, SslFree> ssl)
      : fd_(std::move(fd)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

  Status Handshake(Clock::time_point deadline, const DialCancel* cancel) {
    for (;;) {
      int err = 0;
      std::string text;
      const int r = Call([this] { return SSL_connect(ssl_.get()); }, err, text);
      if (r == 1) return {};
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        switch (WaitFdOrCancel(fd_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                               deadline, cancel)) {
          case Waited::kReady:
            continue;
          case Waited::kTimedOut:
            return Fail(std::string(kTimeoutText));
          case Waited::kCancelled:
            return Fail(std::string(kCancelledText));
        }
      }
      const long verify = SSL_get_verify_result(ssl_.get());
      if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      return Fail(text);
    }
  }

  Status Write(std::string_view data, Deadline deadline, std::size_t& written) override {
    written = 0;
    while (written < data.size()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - written, INT_MAX));
      const char* p = data.data() + written;
      int err = 0;
      std::string text;
      const int r = Call([&] { return SSL_write(ssl_.get(), p, chunk); }, err, text);
      if (r > 0) {
        written += static_cast<std::size_t>(r);
        WriteProgressed();
        continue;
      }
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        return Fail(text.empty() ? std::string("unexpected EOF") : text);
      }
      if (!WaitFd(fd_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        return Fail(std::string(kTimeoutText));
      }
    }
    return {};
  }

  Result<std::size_t> ReadSome(char* buf, std::size_t size, Deadline deadline) override {
    const int want = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    for (;;) {
      int err = 0;
      std::string text;
      const int r = Call([&] { return SSL_read(ssl_.get(), buf, want); }, err, text);
      if (r > 0) return static_cast<std::size_t>(r);
      if (err == SSL_ERROR_ZERO_RETURN || text.empty()) return 0;  // end of stream
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return Fail(text);
      if (!WaitFd(fd_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        return Fail(std::string(kTimeoutText));
      }
    }
  }

  void Shutdown() override { ::shutdown(fd_.get(), SHUT_RDWR); }

 private:
  // Runs op under the lock and classifies its result while still holding it
  // (SSL_get_error looks at the object's state). text is left empty when
  // the peer ended the stream, with or without close_notify.
  template <class Op>
  int Call(Op op, int& err, std::string& text) {
    std::lock_guard<std::mutex> lock(ssl_mu_);
    ERR_clear_error();
    errno = 0;
    const int r = op();
    if (r > 0) return r;
    err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_SYSCALL) {
      const int saved = errno;
      if (ERR_peek_error() != 0) {
        text = SslErrorText("tls error");
      } else if (saved != 0) {
        text = ErrnoText(saved);
      }
    } else if (err == SSL_ERROR_SSL) {
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
      } else {
        text = SslErrorText("tls error");
      }
    } else if (err != SSL_ERROR_ZERO_RETURN) {
      text = "want";  // WANT_*: not an error; never reported
    }
    return r;
  }

  UniqueFd fd_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::mutex ssl_mu_;
  std::unique_ptr<SSL, SslFree> ssl_;  // freed before ctx_ (declared after)
};

}  // namespace

Result<std::unique_ptr<Transport>> PlainTransport(UniqueFd fd) {
  if (auto st = MakeNonBlocking(fd.get()); !st) return Fail(st.error());
  return std::unique_ptr<Transport>(std::make_unique<Plain>(std::move(fd)));
}

Result<std::unique_ptr<Transport>> TLSTransport(UniqueFd fd, const std::string& host,
                                                Clock::time_point deadline,
                                                const DialCancel* cancel) {
  const std::string prefix = "tls handshake with " + host;
  if (auto st = MakeNonBlocking(fd.get()); !st) return Fail(Error::Wrap(prefix, st.error()));
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail("tls: " + SslErrorText("cannot create context"));
  // The platform's trust store; OpenSSL honours SSL_CERT_FILE and
  // SSL_CERT_DIR here.
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return Fail("tls: " + SslErrorText("cannot load the trust store"));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return Fail("tls: " + SslErrorText("cannot create connection"));
  // Partial writes let a Write resume exactly where the socket filled up;
  // the moving buffer lets it resume from a different address.
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  bool ok = SSL_set_fd(ssl.get(), fd.get()) == 1;
  if (ok && IsIPLiteral(host)) {
    // No SNI for addresses; the certificate must name the address itself.
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1;
  } else if (ok) {
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set1_host(ssl.get(), host.c_str()) == 1 &&
         // SSL_set_tlsext_host_name, without the macro's C-style cast.
         SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                  const_cast<char*>(host.c_str())) == 1;
  }
  if (!ok) return Fail(prefix + ": " + SslErrorText("cannot set up the connection"));
  auto tls = std::make_unique<TLS>(std::move(fd), std::move(ctx), std::move(ssl));
  if (auto st = tls->Handshake(deadline, cancel); !st) {
    const std::string& text = st.error().message();
    return Fail(prefix + ": " + (text.empty() ? "unexpected EOF" : text));
  }
  return std::unique_ptr<Transport>(std::move(tls));
}

}  // namespace talvoro::ws
