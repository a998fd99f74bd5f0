// libFuzzer target for the readers of the proxy variables: the proxy address
// (HTTP_PROXY and the like) and the NO_PROXY list.
//
// Input: lines. The first is the proxy address, the second the target host,
// the third the target port in decimal, the fourth the NO_PROXY list.
//
// Checked: an address that parses has a known scheme, a lower-case host and
// a port from 1 to 65535, and written out again (user information
// percent-encoded) parses to the same proxy; an error text never quotes the
// address; Scrub leaves no trace of the password. Whether a host is reached
// directly ignores letter case and the order of the list, never changes from
// yes to no when the list grows, and is yes for the loopback host, for "*"
// and for a host that the list names.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/format/ascii.h"
#include "internal/proxy/proxy.h"

namespace {

using talvoro::proxy::Proxy;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

std::string_view NextLine(std::string_view& input) {
  const size_t lf = input.find('\n');
  const std::string_view line = input.substr(0, lf);
  input = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
  return line;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void CheckAddress(std::string_view value) {
  const talvoro::Result<Proxy> p = talvoro::proxy::ParseProxyURL(value);
  if (!p) {
    const std::string& m = p.error().message();
    constexpr std::string_view kScheme = "proxy: unknown scheme: ";
    if (m.substr(0, kScheme.size()) == kScheme) {
      // The scheme alone, as URLs spell it: never the address's other parts.
      const std::string_view scheme = std::string_view(m).substr(kScheme.size());
      Check(!scheme.empty() && value.find("://") != std::string_view::npos, "scheme error");
      for (char c : scheme) {
        Check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.',
              "scheme error quotes more than a scheme");
      }
    } else {
      Check(m == "proxy: invalid proxy address: bad escape in user name" ||
                m == "proxy: invalid proxy address: bad escape in password" ||
                m == "proxy: invalid proxy address: missing ']' in host" ||
                m == "proxy: invalid proxy address: bad port" ||
                m == "proxy: invalid proxy address: missing host",
            "unknown error text");
    }
    return;
  }

  Check(p->scheme == "http" || p->scheme == "socks5" || p->scheme == "socks5h", "scheme");
  Check(!p->host.empty(), "empty host");
  Check(talvoro::format::ToLowerASCII(p->host) == p->host, "host not lower-case");
  Check(p->host.find_first_of("/?#@") == std::string::npos, "host holds a delimiter");
  Check(p->port >= 1 && p->port <= 65535, "port out of range");
  Check(p->has_password || p->password.empty(), "password without has_password");
  Check(p->CurlURL() == p->Redacted(), "curl's address differs from the redacted one");

  // Scrub removes the password where it stands as a whole value, as given
  // and as curl is handed it: alone, as a JSON string, as a URL's user
  // information, between blanks. A password holding "*" may meet the "***"
  // put in its place.
  if (!p->password.empty() && p->password.find('*') == std::string::npos) {
    const std::string texts[] = {
        p->password,
        p->CurlPassword(),
        "\"" + p->password + "\"",
        "u:" + p->password + "@h",
        "x " + p->password + " y",
    };
    for (std::string text : texts) {
      p->Scrub(text);
      Check(text.find(p->password) == std::string::npos, "password left after Scrub");
    }
  }

  // A host with brackets of its own ("[[x]") has no written form that reads
  // back; it fails at connect time either way.
  if (p->host.find_first_of("[]") != std::string::npos) return;
  std::string written = p->scheme + "://";
  if (!p->user.empty() || p->has_password) {
    written += talvoro::proxy::PercentEncode(p->user);
    if (p->has_password) written += ":" + talvoro::proxy::PercentEncode(p->password);
    written += "@";
  }
  const bool v6 = p->host.find(':') != std::string::npos;
  written += (v6 ? "[" + p->host + "]" : p->host) + ":" + std::to_string(p->port);
  const talvoro::Result<Proxy> again = talvoro::proxy::ParseProxyURL(written);
  Check(again.has_value(), "written address does not parse");
  Check(again->scheme == p->scheme && again->host == p->host && again->port == p->port &&
            again->user == p->user && again->password == p->password &&
            again->has_password == p->has_password,
        "written address parses to another proxy");
  Check(again->Redacted() == p->Redacted(), "redacted form changed");
}

std::vector<std::string_view> Entries(std::string_view list) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t comma = list.find(',');
    out.push_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

std::string Join(const std::vector<std::string_view>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    out += entries[i];
  }
  return out;
}

void CheckBypass(std::string_view host, int port, std::string_view list) {
  using talvoro::proxy::ReachedDirectly;
  const bool direct = ReachedDirectly(host, port, list);

  Check(ReachedDirectly(ToUpper(host), port, list) == direct, "host's letter case counts");
  Check(ReachedDirectly(host, port, ToUpper(list)) == direct, "list's letter case counts");
  std::vector<std::string_view> entries = Entries(list);
  std::reverse(entries.begin(), entries.end());
  Check(ReachedDirectly(host, port, Join(entries)) == direct, "order of the list counts");

  // A longer list exempts at least the same hosts; here the list grows by
  // itself and by the host.
  if (direct) {
    Check(ReachedDirectly(host, port, std::string(list) + "," + std::string(host)),
          "longer list exempts less");
  }
  Check(ReachedDirectly(host, port, std::string(list) + ",*"), "\"*\" does not exempt");
  Check(ReachedDirectly("localhost", port, list) && ReachedDirectly("127.0.0.1", port, list) &&
            ReachedDirectly("[::1]", port, list),
        "loopback not direct");

  // A plain host name or IPv4 address that the list names, with or without
  // this port, is reached directly.
  const bool plain =
      !host.empty() && host.front() != '.' &&
      std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.';
      });
  if (plain) {
    const std::string name(host);
    Check(ReachedDirectly(host, port, std::string(list) + "," + name), "named host not direct");
    Check(ReachedDirectly(host, port, name + ":" + std::to_string(port) + "," + std::string(list)),
          "named host and port not direct");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view address = NextLine(input);
  const std::string_view host = NextLine(input);
  const std::string_view port_text = NextLine(input);
  const std::string_view list = NextLine(input);

  int port = 80;
  if (std::from_chars(port_text.data(), port_text.data() + port_text.size(), port).ec !=
          std::errc() ||
      port < 0 || port > 65535) {
    port = 80;
  }

  CheckAddress(address);
  CheckBypass(host, port, list);
  return 0;
}
