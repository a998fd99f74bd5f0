/*
 * Runs a TLS server on a loopback port with one deliberately narrow offer, so that a test can see
 * whether a client accepts it. Start sets up the context and the sockets, then starts one thread,
 * which serves connections one after another: handshake, a single read, close, no answer. The
 * mutex guards the counters, the received bytes and the state the destructor uses to interrupt a
 * connection. The destructor wakes the thread and joins it before it releases what the thread
 * uses.
 */
#include "tests/support/weak_tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace talvoro::testing {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Reports the oldest queued error and drops the rest, so that a later failure on this thread is
// not explained by a stale entry. With an empty queue the text ends in "failed".
std::string OpenSSLError(const std::string& what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = {};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return what + ": " + (e != 0 ? buf : "failed");
}

Status UseCertificate(SSL_CTX* ctx, const TestCertificate& certificate) {
  // The BIOs read straight from the certificate's strings without copying them, so those must
  // outlive this call's parsing.
  std::unique_ptr<BIO, BioFree> cert_bio(BIO_new_mem_buf(
      certificate.cert_pem.data(), static_cast<int>(certificate.cert_pem.size())));
  std::unique_ptr<BIO, BioFree> key_bio(BIO_new_mem_buf(
      certificate.key_pem.data(), static_cast<int>(certificate.key_pem.size())));
  if (!cert_bio || !key_bio) return Fail(OpenSSLError("BIO_new_mem_buf"));
  std::unique_ptr<X509, CertFree> cert(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  // The context takes its own references, so the local objects can go at return. The certificate
  // is set first; OpenSSL then refuses a private key that does not belong to it.
  if (!cert || !key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return Fail(OpenSSLError("test certificate"));
  }
  return {};
}

// The server's whole offer. Security level 0 on the server's side, so that
// this machine's own OpenSSL configuration does not take the weak offers
// back: only the client is under test.
Status Configure(SSL_CTX* ctx, WeakTlsServer::Offer offer, const TestCertificate& certificate) {
  using Offer = WeakTlsServer::Offer;
  switch (offer) {
    case Offer::kAnonymousOnly:
      // TLS 1.3 has no anonymous suites.
      if (SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1 ||
          SSL_CTX_set_cipher_list(ctx, "aNULL:!eNULL:@SECLEVEL=0") != 1) {
        return Fail(OpenSSLError("anonymous suites"));
      }
      // SSL_CTX_set_dh_auto, without the macro's C-style cast: ADH with
      // the built-in groups, beside AECDH.
      (void)SSL_CTX_ctrl(ctx, SSL_CTRL_SET_DH_AUTO, 1, nullptr);
      // No certificate is loaded, since anonymous suites authenticate nobody.
      return {};
    case Offer::kTls10Only:
      // Equal minimum and maximum pin the server to a single version, so a client that wants a
      // newer one has nothing to agree on.
      if (SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) != 1 ||
          SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION) != 1 ||
          SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0") != 1) {
        return Fail(OpenSSLError("TLS 1.0"));
      }
      return UseCertificate(ctx, certificate);
    // Only the version is pinned here; cipher list and security level keep the context's defaults.
    case Offer::kTls12Only:
      if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
          SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
        return Fail(OpenSSLError("TLS 1.2"));
      }
      return UseCertificate(ctx, certificate);
  }
  return Fail("unknown offer");
}

}  // namespace

Result<std::unique_ptr<WeakTlsServer>> WeakTlsServer::Start(Offer offer,
                                                            const TestCertificate& certificate) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Fail(OpenSSLError("SSL_CTX_new"));
  if (auto st = Configure(ctx.get(), offer, certificate); !st) return Fail(st.error());

  // From here on an early return runs the destructor, which releases what has been opened so far.
  std::unique_ptr<WeakTlsServer> s(new WeakTlsServer());
  s->ctx_ = ctx.release();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  s->wake_read_fd_ = pipe_fds[0];
  s->wake_write_fd_ = pipe_fds[1];
  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  // The port is left at zero, so the system picks a free one; getsockname then reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listen_fd_, 16) != 0 ||
      ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(std::string("listen: ") + std::strerror(errno));
  }
  s->port_ = ntohs(addr.sin_port);
  // Started last, because the loop reads the descriptors and the context without the lock. The raw
  // pointer stays good when s is moved to the caller, and the destructor joins before the object
  // goes.
  s->thread_ = std::thread([raw = s.get()] { raw->AcceptLoop(); });
  return s;
}

WeakTlsServer::~WeakTlsServer() {
  {
    // Under the lock, so that AcceptLoop either sees stopping_ before it serves a new connection
    // or has already stored the descriptor to shut down here.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // A connection in the middle of its handshake or read fails at once.
    if (serving_fd_ >= 0) ::shutdown(serving_fd_, SHUT_RDWR);
  }
  // The byte is never read, so the pipe stays readable and poll returns even if the thread reaches
  // it only later.
  if (wake_write_fd_ >= 0) {
    const char byte = 1;
    while (::write(wake_write_fd_, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (thread_.joinable()) thread_.join();
  // Closed only after the join: the thread may still be polling these, and a closed number could
  // be handed out again.
  for (int fd : {listen_fd_, wake_read_fd_, wake_write_fd_}) {
    if (fd >= 0) ::close(fd);
  }
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string WeakTlsServer::HTTPBase() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Counts connections that are finished and closed, including those whose handshake failed.
std::size_t WeakTlsServer::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

std::size_t WeakTlsServer::Handshakes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handshakes_;
}

std::string WeakTlsServer::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

// True once n connections are finished, false when the time runs out first. The count rises after
// Serve returns, so Handshakes and Received already cover those connections.
bool WeakTlsServer::WaitForConnections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return connections_ >= n; });
}

void WeakTlsServer::AcceptLoop() {
  // OpenSSL writes with write(2): a client that went away must give EPIPE
  // on this thread, not end the test program.
  sigset_t pipe;
  // Blocked for this thread alone; the signal mask of the others is unchanged.
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so that a stop wins over a client that is already waiting.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      serving_fd_ = fd;
    }
    Serve(fd);
    // Taken after Serve, which locks the same mutex itself. Clearing and closing under one lock
    // keeps the destructor from shutting down a number that is already closed.
    std::lock_guard<std::mutex> lock(mu_);
    serving_fd_ = -1;
    ::close(fd);
    ++connections_;
    changed_.notify_all();
  }
}

void WeakTlsServer::Serve(int fd) {
  // A client that stalls holds the loop up for 10 s at most (the end of the
  // server shuts the socket down sooner).
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // SSL_set_fd leaves the descriptor with the caller: freeing ssl does not close it, AcceptLoop
  // does.
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(static_cast<SSL_CTX*>(ctx_)));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return;
  const int accepted = SSL_accept(ssl.get());
  ERR_clear_error();
  // A client that refuses the offer ends here: it adds to connections_ but not to handshakes_.
  if (accepted != 1) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++handshakes_;
  }
  char buf[4096];
  // One read of at most 4096 bytes, so a longer request is kept only in part.
  const int n = SSL_read(ssl.get(), buf, sizeof buf);
  ERR_clear_error();
  if (n <= 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Bytes of successive connections are joined without a separator.
  received_.append(buf, static_cast<std::size_t>(n));
}

}  // namespace talvoro::testing
