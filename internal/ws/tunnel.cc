#include "internal/ws/tunnel.h"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/httpc/one_shot.h"
#include "internal/ws/cancel.h"

namespace talvoro::ws {

namespace {

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
// Takes the easy handle out of its multi handle before either goes.
struct Attached {
  Attached(CURLM* m, CURL* e) : multi(m), easy(e) {}
  CURLM* multi;
  CURL* easy;
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  ~Attached() { curl_multi_remove_handle(multi, easy); }
};

// What curl_easy_perform does, on a multi handle of the call's own so that
// the wait between two steps also watches cancel: the transfer's result, or
// nullopt when cancelled first.
std::optional<CURLcode> Perform(CURLM* multi, const DialCancel* cancel) {
  const platform::PollSocket wake =
      cancel != nullptr ? cancel->wake_socket() : platform::kNoSocket;
  for (;;) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      return CURLE_FAILED_INIT;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) return msg->data.result;
    }
    if (running == 0) return CURLE_FAILED_INIT;  // ended without a result
    curl_waitfd extra{static_cast<curl_socket_t>(wake), CURL_WAIT_POLLIN, 0};
    // curl shortens the wait to its own next time-out (the connection's
    // time-out among them); the second is only a ceiling.
    if (curl_multi_poll(multi, &extra, wake != platform::kNoSocket ? 1 : 0, 1000, nullptr) !=
        CURLM_OK) {
      return CURLE_FAILED_INIT;
    }
    if (cancel != nullptr && cancel->requested()) return std::nullopt;
  }
}

// curl closes its sockets through this callback. The tunnel's socket is
// kept open (it is handed to the caller); any other socket curl opened on
// the way (a failed connection attempt) is closed as curl would.
struct SocketKeeper {
  curl_socket_t keep = CURL_SOCKET_BAD;
};

int CloseSocket(void* clientp, curl_socket_t fd) {
  const auto* keeper = static_cast<const SocketKeeper*>(clientp);
  if (fd != keeper->keep) platform::CloseSocket(static_cast<platform::PollSocket>(fd));
  return 0;
}

}  // namespace

Result<platform::Socket> OpenTunnel(const proxy::Proxy& proxy, const std::string& host, int port,
                            std::chrono::milliseconds timeout, const DialCancel* cancel) {
  const std::string where = "proxy " + proxy.Redacted();
  if (cancel != nullptr && cancel->requested()) return Fail(where + ": " + std::string(kCancelledText));
  if (timeout.count() <= 0) return Fail(where + ": i/o timeout");

  if (!httpc::GlobalInit()) return Fail(where + ": curl initialisation failed");

  // Both must outlive the handles: their cleanup calls CloseSocket. The
  // multi handle goes first (declared last): it holds the connection.
  SocketKeeper keeper;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  if (!easy) return Fail(where + ": curl initialisation failed");
  std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!multi) return Fail(where + ": curl initialisation failed");
  CURL* h = easy.get();

  // Only the tunnel is wanted. The URL scheme is http even for wss: TLS is
  // set up over the tunnel afterwards, by the caller.
  const std::string url = "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                          ":" + std::to_string(port);
  const std::string proxy_url = proxy.CurlURL();
  bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L) == CURLE_OK &&
            // The proxy has already been chosen for this target; curl must
            // not apply NO_PROXY a second time.
            curl_easy_setopt(h, CURLOPT_NOPROXY, "") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            // A name lookup still running at the end (a time-out, a
            // cancel) is left to finish on its own thread rather than
            // waited for.
            curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(timeout.count())) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocket) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &keeper) == CURLE_OK;
  // A user name without a password sends no credentials at all.
  // Kept alive until curl_easy_perform returns: curl copies them anyway.
  const std::string user = proxy.CurlUserName();
  const std::string password = proxy.CurlPassword();
  if (ok && !proxy.user.empty() && proxy.has_password) {
    ok = curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, user.c_str()) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, password.c_str()) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC)) == CURLE_OK;
  }
  if (!ok) return Fail(where + ": curl rejected an option");

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return Fail(where + ": curl initialisation failed");
  }
  std::optional<Attached> attached;
  attached.emplace(multi.get(), h);
  const std::optional<CURLcode> performed = Perform(multi.get(), cancel);
  if (!performed) return Fail(where + ": " + std::string(kCancelledText));
  const CURLcode rc = *performed;
  if (rc != CURLE_OK) {
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) detail = "i/o timeout (" + detail + ")";
    // The password is never put into a URL, but a proxy's answer that curl
    // passes on could still echo it.
    std::string text = where + ": " + detail;
    proxy.Scrub(text);
    return Fail(std::move(text));
  }
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) {
    return Fail(where + ": no tunnel socket");
  }
  keeper.keep = fd;
  attached.reset();
  multi.reset();
  easy.reset();
  auto socket = platform::Socket::Adopt(static_cast<platform::PollSocket>(fd));
  if (!socket) {
    platform::CloseSocket(static_cast<platform::PollSocket>(fd));
    return Fail(where + ": " + socket.error().message());
  }
  return std::move(*socket);
}

}  // namespace talvoro::ws
