#include "internal/ws/tunnel.h"

#include <curl/curl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "internal/httpc/one_shot.h"

namespace talvoro::ws {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// curl closes its sockets through this callback. The tunnel's socket is
// kept open (it is handed to the caller); any other socket curl opened on
// the way (a failed connection attempt) is closed as curl would.
struct SocketKeeper {
  curl_socket_t keep = CURL_SOCKET_BAD;
};

int CloseSocket(void* clientp, curl_socket_t fd) {
  const auto* keeper = static_cast<const SocketKeeper*>(clientp);
  if (fd != keeper->keep) ::close(fd);
  return 0;
}

}  // namespace

Result<UniqueFd> OpenTunnel(const proxy::Proxy& proxy, const std::string& host, int port,
                            std::chrono::milliseconds timeout) {
  const std::string where = "proxy " + proxy.Redacted();
  if (timeout.count() <= 0) return Fail(where + ": i/o timeout");

  if (!httpc::GlobalInit()) return Fail(where + ": curl initialisation failed");

  // Both must outlive the easy handle: its cleanup calls CloseSocket.
  SocketKeeper keeper;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  if (!easy) return Fail(where + ": curl initialisation failed");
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

  const CURLcode rc = curl_easy_perform(h);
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
  easy.reset();
  return UniqueFd(fd);
}

}  // namespace talvoro::ws
