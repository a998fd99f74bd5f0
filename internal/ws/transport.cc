#include "internal/ws/transport.h"

#include "internal/ws/cancel.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <string_view>
#include <utility>

#include "internal/platform/inet.h"
#include "internal/platform/tls_init.h"
#include "internal/platform/trust_store.h"

namespace talvoro::ws {

Waited WaitSocketOrCancel(const platform::Socket& socket, unsigned events, Deadline deadline,
                          const DialCancel* cancel) {
  for (;;) {
    if (cancel != nullptr && cancel->requested()) return Waited::kCancelled;
    int timeout_ms = -1;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      // Rounded up: a wait that wakes a little early would only loop.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
    }
    // Without a cancellation, the socket alone.
    switch (socket.Wait(events, timeout_ms,
                        cancel != nullptr ? cancel->wake_socket() : platform::kNoSocket)) {
      case platform::SocketWait::kWoken:
        return Waited::kCancelled;
      case platform::SocketWait::kReady:
        return Waited::kReady;
      case platform::SocketWait::kInterrupted:
        continue;
      case platform::SocketWait::kTimedOut:
        break;
    }
    if (deadline && Clock::now() >= *deadline) return Waited::kTimedOut;
  }
}

bool WaitSocket(const platform::Socket& socket, unsigned events, Deadline deadline) {
  return WaitSocketOrCancel(socket, events, deadline, nullptr) == Waited::kReady;
}

bool WaitToRetry(const platform::Socket& socket, unsigned events, Deadline deadline) {
  for (;;) {
    const Clock::time_point look_again = Clock::now() + kLookAgain;
    if (WaitSocket(socket, events, deadline ? std::min(*deadline, look_again) : look_again)) {
      return true;
    }
    if (deadline && Clock::now() >= *deadline) return false;
    // Looking again: a receive tells at once, and changes nothing, what the
    // socket has come to. A send would push out what little room a full
    // buffer has made (a wait for writability waits for more), so a write
    // asks only for an error the socket holds, and waits anew, which sees
    // a shutdown or a hang-up that the last wait missed.
    if ((events & platform::kPollOut) == 0 || socket.ConnectError() != 0) return true;
  }
}

namespace {

class Plain final : public Transport {
 public:
  explicit Plain(platform::Socket socket) : socket_(std::move(socket)) {}

  Status Write(std::string_view data, Deadline deadline, std::size_t& written) override {
    written = 0;
    while (written < data.size()) {
      int err = 0;
      const long n = socket_.Send(data.data() + written, data.size() - written, err);
      if (n >= 0) {
        written += static_cast<std::size_t>(n);
        WriteProgressed();
        continue;
      }
      if (err != 0) return Fail(platform::SocketErrorText(err));
      if (!WaitToRetry(socket_, platform::kPollOut, deadline)) return Fail(std::string(kTimeoutText));
    }
    return {};
  }

  Result<std::size_t> ReadSome(char* buf, std::size_t size, Deadline deadline) override {
    for (;;) {
      int err = 0;
      const long n = socket_.Receive(buf, size, err);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (err != 0) return Fail(platform::SocketErrorText(err));
      if (!WaitToRetry(socket_, platform::kPollIn, deadline)) return Fail(std::string(kTimeoutText));
    }
  }

  // Every wait on the socket wakes; the calls that follow fail.
  void Shutdown() override { socket_.Shutdown(); }

 private:
  platform::Socket socket_;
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

// The least the control channel accepts, whatever OpenSSL's configuration
// file set: TLS 1.2, security level 1, and no suite without authentication
// or without encryption (a server with no certificate would otherwise be
// enough, since verification has nothing to check then). Settings that are
// stricter already stay as they are.
bool ApplyFloor(SSL_CTX* ctx) {
  // (0 stands for the lowest version OpenSSL knows.)
  if (SSL_CTX_get_min_proto_version(ctx) < TLS1_2_VERSION) {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
  }
  if (SSL_CTX_get_security_level(ctx) < 1) SSL_CTX_set_security_level(ctx, 1);
  // The suites up to TLS 1.2 that the configuration left, minus those
  // (TLS 1.3's own suites all authenticate the server and encrypt).
  std::string kept;
  const STACK_OF(SSL_CIPHER)* suites = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; suites != nullptr && i < sk_SSL_CIPHER_num(suites); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(suites, i);
    if (std::string_view(SSL_CIPHER_get_version(c)) == "TLSv1.3") continue;
    if (SSL_CIPHER_get_auth_nid(c) == NID_auth_null) continue;
    if (SSL_CIPHER_get_cipher_nid(c) == NID_undef) continue;
    if (!kept.empty()) kept += ':';
    kept += SSL_CIPHER_get_name(c);
  }
  return !kept.empty() && SSL_CTX_set_cipher_list(ctx, kept.c_str()) == 1;
}

bool IsIPLiteral(const std::string& host) {
  return platform::ParseIPv4(host) || platform::ParseIPv6(host);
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
  TLS(platform::Socket socket, std::unique_ptr<SSL_CTX, CtxFree> ctx,
      std::unique_ptr<SSL, SslFree> ssl)
      : socket_(std::move(socket)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

  Status Handshake(Clock::time_point deadline, const DialCancel* cancel) {
    for (;;) {
      int err = 0;
      std::string text;
      const int r = Call([this] { return SSL_connect(ssl_.get()); }, err, text);
      if (r == 1) {
        // Verification passes when there is nothing to verify: a suite
        // without a certificate must never get this far (ApplyFloor), and
        // this holds even if one did.
        std::lock_guard<std::mutex> lock(ssl_mu_);
        if (SSL_get0_peer_certificate(ssl_.get()) == nullptr) {
          return Fail(std::string("the server sent no certificate"));
        }
        return {};
      }
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        switch (WaitSocketOrCancel(socket_, Wanted(err), deadline, cancel)) {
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
      if (!WaitToRetry(socket_, Wanted(err), deadline)) {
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
      if (!WaitToRetry(socket_, Wanted(err), deadline)) {
        return Fail(std::string(kTimeoutText));
      }
    }
  }

  void Shutdown() override { socket_.Shutdown(); }

 private:
  // What the socket must become before a call that answered err is retried.
  static unsigned Wanted(int err) {
    return err == SSL_ERROR_WANT_READ ? platform::kPollIn : platform::kPollOut;
  }

  // Runs op under the lock and classifies its result while still holding it
  // (SSL_get_error looks at the object's state). text is left empty when
  // the peer ended the stream, with or without close_notify.
  template <class Op>
  int Call(Op op, int& err, std::string& text) {
    std::lock_guard<std::mutex> lock(ssl_mu_);
    ERR_clear_error();
    platform::ClearSocketError();
    const int r = op();
    if (r > 0) return r;
    err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_SYSCALL) {
      const int saved = platform::LastSocketError();
      if (ERR_peek_error() != 0) {
        text = SslErrorText("tls error");
      } else if (saved != 0) {
        text = platform::SocketErrorText(saved);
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

  platform::Socket socket_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::mutex ssl_mu_;
  std::unique_ptr<SSL, SslFree> ssl_;  // freed before ctx_ (declared after)
};

}  // namespace

Result<std::unique_ptr<Transport>> PlainTransport(platform::Socket socket) {
  if (auto st = socket.SetNonBlocking(); !st) return Fail(st.error());
  return std::unique_ptr<Transport>(std::make_unique<Plain>(std::move(socket)));
}

Result<std::unique_ptr<Transport>> TLSTransport(platform::Socket socket, const std::string& host,
                                                Clock::time_point deadline,
                                                const DialCancel* cancel) {
  const std::string prefix = "tls handshake with " + host;
  if (auto st = socket.SetNonBlocking(); !st) return Fail(Error::Wrap(prefix, st.error()));
  ERR_clear_error();
  if (!platform::InitTLSLibrary()) return Fail("tls: " + SslErrorText("cannot initialise OpenSSL"));
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail("tls: " + SslErrorText("cannot create context"));
  if (!ApplyFloor(ctx.get())) {
    return Fail("tls: " + SslErrorText("no acceptable cipher suite left"));
  }
  // The platform's trust store, SSL_CERT_FILE and SSL_CERT_DIR honoured.
  if (!platform::UseSystemTrustStore(ctx.get())) {
    return Fail("tls: " + SslErrorText("cannot load the trust store"));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return Fail("tls: " + SslErrorText("cannot create connection"));
  // Partial writes let a Write resume exactly where the socket filled up;
  // the moving buffer lets it resume from a different address.
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // OpenSSL takes a Windows SOCKET as an int too (its socket BIO casts it
  // back); the system never hands out numbers that do not fit.
  bool ok = SSL_set_fd(ssl.get(), static_cast<int>(socket.get())) == 1;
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
  auto tls = std::make_unique<TLS>(std::move(socket), std::move(ctx), std::move(ssl));
  if (auto st = tls->Handshake(deadline, cancel); !st) {
    const std::string& text = st.error().message();
    return Fail(prefix + ": " + (text.empty() ? "unexpected EOF" : text));
  }
  return std::unique_ptr<Transport>(std::move(tls));
}

}  // namespace talvoro::ws
