// Choosing a proxy from the environment, the way HTTP clients conventionally
// do: HTTP_PROXY (or http_proxy) for plain targets, HTTPS_PROXY (or
// https_proxy) for TLS targets, NO_PROXY (or no_proxy) to exempt hosts, and
// the loopback host always reached directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace talvoro::proxy {

struct Proxy {
  std::string scheme;    // "http", "socks5" or "socks5h"
  std::string host;      // without brackets for IPv6 literals
  int port = 0;          // defaulted: 80 for http (as curl does), 1080 for socks5
  std::string user;      // percent-decoded; empty when absent
  std::string password;  // percent-decoded; secret, never logged
  bool has_password = false;

  // The proxy as curl's CURLOPT_PROXY takes it ("socks5h://host:1080").
  // Credentials are not part of it: pass them with CURLOPT_PROXYUSERNAME and
  // CURLOPT_PROXYPASSWORD so that they never end up in a URL text.
  std::string CurlURL() const;
  // "scheme://host:port" without credentials, safe for log lines and errors.
  std::string Redacted() const;
  // user and password as CURLOPT_PROXYUSERNAME / CURLOPT_PROXYPASSWORD take
  // them: the libcurl versions that percent-decode both get them encoded.
  std::string CurlUserName() const;
  std::string CurlPassword() const;
  // Redacts the password from text, both as given and as handed to curl:
  // curl's messages, or a proxy's answer that curl passes on, may echo it.
  void Scrub(std::string& text) const;
};

// Everything but the unreserved characters of RFC 3986 percent-encoded
// ("p@ss:w/rd" becomes "p%40ss%3Aw%2Frd"), so that any user name or password
// fits into the userinfo part of a URL.
std::string PercentEncode(std::string_view s);

// The two readers of outside text behind FromEnvironment, on their own for
// tests and fuzzing.
//
// A proxy address as the variables give it ("host:port", no scheme meaning
// http; "socks5h://user:password@[::1]:1080"), with white space around it
// already trimmed: the scheme checked, the user information percent-decoded,
// the host lower-cased, the port defaulted. Error texts never quote the
// address (it may carry a password).
Result<Proxy> ParseProxyURL(std::string_view value);

// Whether target_host:target_port is reached without a proxy: the loopback
// host always is, as are the hosts no_proxy lists (comma-separated: "*",
// domains matching themselves and their subdomains, ".domain" for the
// subdomains only, IP addresses, CIDR ranges, each optionally with ":port").
bool ReachedDirectly(std::string_view target_host, int target_port, std::string_view no_proxy);

// target_scheme is "http" or "https" (a ws address counts as http, wss as
// https); target_host is the host of the address being reached, target_port
// its port. Returns nullopt when the target is reached directly, the proxy
// otherwise, or the error "proxy: unknown scheme: <scheme>".
Result<std::optional<Proxy>> FromEnvironment(std::string_view target_scheme,
                                             std::string_view target_host,
                                             int target_port);

}  // namespace talvoro::proxy
