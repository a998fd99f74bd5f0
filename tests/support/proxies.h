// Real proxy servers for tests: tinyproxy (HTTP, CONNECT tunnels included)
// and microsocks (SOCKS5), each started on a free loopback port in a private
// temporary directory and stopped when the ProxyProcess goes away.
//
// The proxies only listen on 127.0.0.1. Clients treat loopback targets as
// always direct, so a test that wants its traffic to go through the proxy
// must address its server by kProxyTestHost instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/errors/error.h"

namespace talvoro::testing {

// Mapped to 127.0.0.1 in /etc/hosts by scripts/setup-test-hosts.sh.
inline constexpr std::string_view kProxyTestHost = "talvoro-proxy-test.internal";

// Ok when kProxyTestHost resolves to 127.0.0.1; otherwise an error that says
// how to fix the machine (tests must fail on it, not skip).
Status CheckProxyTestHost();

struct ProxyCredentials {
  // tinyproxy's configuration accepts only letters, digits, '-', '.' and
  // '_' in user names and passwords; keep test credentials to those.
  std::string user;
  std::string password;
};

class ProxyProcess {
 public:
  // Starts tinyproxy in the foreground. With credentials, it demands basic
  // proxy authentication. Its log (LogLevel Info) records every request and
  // every CONNECT it serves.
  static Result<ProxyProcess> StartTinyproxy(
      std::optional<ProxyCredentials> credentials = std::nullopt);
  // Starts microsocks; with credentials it demands SOCKS5 user/password
  // authentication. Its standard output and error go to the log.
  static Result<ProxyProcess> StartMicrosocks(
      std::optional<ProxyCredentials> credentials = std::nullopt);

  ProxyProcess(ProxyProcess&& other) noexcept;
  ProxyProcess& operator=(ProxyProcess&& other) noexcept;
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;
  // Stops the proxy (SIGTERM, then SIGKILL) and removes its directory.
  ~ProxyProcess();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" for tinyproxy, "socks5://127.0.0.1:<port>"
  // for microsocks. The scheme can be replaced (e.g. "socks5h").
  std::string URL() const;
  std::string URL(std::string_view scheme) const;
  // Same with "user:password@" (percent-encoded) in front of the host.
  std::string URLWithCredentials(const ProxyCredentials& credentials) const;
  std::string URLWithCredentials(std::string_view scheme,
                                 const ProxyCredentials& credentials) const;

  const std::string& log_path() const { return log_path_; }
  // The log's text so far ("" when it cannot be read).
  std::string ReadLog() const;

  // Stops the proxy now, so that a test can show a request fails without
  // it. Idempotent; the destructor calls it.
  void Stop();

 private:
  ProxyProcess() = default;
  static Result<ProxyProcess> Start(std::string_view kind,
                                    std::optional<ProxyCredentials> credentials);

  std::string default_scheme_;
  std::string dir_;
  std::string log_path_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace talvoro::testing
