/*
 * Decides from environment variables whether a request goes through a proxy, and through which.
 * FromEnvironment picks the variable by the target's scheme, asks ReachedDirectly whether the
 * target bypasses the proxy, and only then parses the address, so a malformed one is no error for
 * a bypassed target. The resulting Proxy hands libcurl its address and credentials separately. The
 * environment is read again on each call; only the check of libcurl's version is kept.
 */
#include "internal/proxy/proxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/format/ascii.h"
#include "internal/format/format.h"
#include "internal/platform/inet.h"

namespace talvoro::proxy {
namespace {

std::string_view Trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The first of the variables that is set and not empty.
std::string EnvAny(const char* upper, const char* lower) {
  // The upper-case name wins when both are set. An empty value counts as unset, so the lower-case
  // one is still looked at.
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// ---- IP addresses -------------------------------------------------------------

// Every address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form, so that one
// comparison covers both families (as ::ffff:127.0.0.1 is 127.0.0.1).
using IP = std::array<unsigned char, 16>;

std::optional<IP> ParseIP(std::string_view text) {
  const std::string s(text);
  IP ip{};
  if (const auto v4 = platform::ParseIPv4(s)) {
    ip[10] = ip[11] = 0xFF;
    std::memcpy(ip.data() + 12, v4->data(), 4);
    return ip;
  }
  if (const auto v6 = platform::ParseIPv6(s)) return *v6;
  return std::nullopt;
}

// Also true for an address written as ::ffff:a.b.c.d, since both spellings have the same bytes.
bool IsV4(const IP& ip) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool IsLoopback(const IP& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  static constexpr IP kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kV6Loopback;
}

struct CIDR {
  IP net;
  int bits;  // over the 16-byte form
  bool Contains(const IP& ip) const {
    for (int i = 0; i < bits; ++i) {
      const int byte = i / 8, mask = 0x80 >> (i % 8);
      if ((net[byte] & mask) != (ip[byte] & mask)) return false;
    }
    return true;
  }
};

std::optional<CIDR> ParseCIDR(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IP> ip = ParseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  const std::string_view len = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  // The number must fill the whole text after the slash, so "8x" and an empty length are refused.
  if (ec != std::errc() || end != len.data() + len.size() || len.empty()) return std::nullopt;
  const int max = IsV4(*ip) ? 32 : 128;
  if (bits < 0 || bits > max) return std::nullopt;
  return CIDR{*ip, IsV4(*ip) ? bits + 96 : bits};
}

// ---- NO_PROXY -------------------------------------------------------------------

// host:port, [v6]:port. False when text has no port part, or more than one
// colon outside brackets (a bare IPv6 address).
bool SplitHostPort(std::string_view text, std::string_view* host, std::string_view* port) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    *host = text.substr(1, close - 1);
    *port = text.substr(close + 2);
    return true;
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  // A second colon marks a bare IPv6 address, so ::1 is not split into a host and port 1.
  if (text.substr(0, colon).find(':') != std::string_view::npos) return false;
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
  return true;
}

struct Bypass {
  bool all = false;
  std::vector<CIDR> ranges;
  struct Address {
    IP ip;
    std::string port;  // empty: any port
  };
  std::vector<Address> addresses;
  struct Domain {
    std::string suffix;  // with its leading dot
    bool exact_too;      // "foo.com" matches foo.com itself, ".foo.com" does not
    std::string port;
  };
  std::vector<Domain> domains;
};

// Entries are separated by commas, trimmed and lower-cased, then tried as a range, an address and
// finally a domain. Nothing is reported as an error: an entry that fails as a range or address
// goes on to the next kind.
Bypass ParseNoProxy(std::string_view list) {
  Bypass b;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string entry = format::ToLowerASCII(Trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      // Nothing after "*" can change the answer, so parsing stops and the lists may be incomplete.
      b.all = true;
      return b;
    }
    if (std::optional<CIDR> range = ParseCIDR(entry)) {
      b.ranges.push_back(*range);
      continue;
    }
    // SplitHostPort writes its outputs only on success; otherwise host stays the whole entry and
    // port stays empty, which matches any port.
    std::string_view host = entry, port;
    if (SplitHostPort(entry, &host, &port) && host.empty()) continue;  // ":80" names nothing
    if (std::optional<IP> ip = ParseIP(host)) {
      b.addresses.push_back({*ip, std::string(port)});
      continue;
    }
    // Dropping the star turns *.foo.com into .foo.com, which matches subdomains only.
    if (host.substr(0, 2) == "*.") host.remove_prefix(1);
    if (host.empty() || host == ".") continue;
    Bypass::Domain d;
    d.exact_too = host.front() != '.';
    // The leading dot is stored in either case, so that foo.com matches a.foo.com but not
    // barfoo.com.
    d.suffix = d.exact_too ? "." + std::string(host) : std::string(host);
    d.port = std::string(port);
    b.domains.push_back(std::move(d));
  }
  return b;
}

}  // namespace

// Localhost and loopback addresses are direct whatever the list says. Other targets are matched by
// kind: an address against ranges and addresses, a name against domains. Names are not resolved,
// so a range does not catch a host name whose address lies in it.
bool ReachedDirectly(std::string_view target_host, int target_port, std::string_view no_proxy) {
  std::string host = format::ToLowerASCII(target_host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  const std::optional<IP> ip = ParseIP(host);
  if (ip && IsLoopback(*ip)) return true;

  const Bypass b = ParseNoProxy(no_proxy);
  if (b.all) return true;
  const std::string port = std::to_string(target_port);
  const auto port_ok = [&](const std::string& want) { return want.empty() || want == port; };
  if (ip) {
    for (const CIDR& r : b.ranges) {
      if (r.Contains(*ip)) return true;
    }
    for (const Bypass::Address& a : b.addresses) {
      if (a.ip == *ip && port_ok(a.port)) return true;
    }
    return false;
  }
  for (const Bypass::Domain& d : b.domains) {
    // The host must be longer than the suffix, which also keeps the subtraction from wrapping
    // around. For a.foo.com (9 characters) and .foo.com (8) the comparison starts at index 1.
    const bool suffix = host.size() > d.suffix.size() &&
                        host.compare(host.size() - d.suffix.size(), d.suffix.size(), d.suffix) == 0;
    const bool exact = d.exact_too && host == std::string_view(d.suffix).substr(1);
    if ((suffix || exact) && port_ok(d.port)) return true;
  }
  return false;
}

namespace {

// ---- the proxy address --------------------------------------------------------

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives nullopt for an escape that is cut short or has a digit that is not hexadecimal. A plus
// sign stays a plus sign.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // i + 2 is the index of the second digit. "%4" has size 2 and fails here, while "%41" passes
    // and gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// "scheme://" at the start, with a scheme as URLs spell it.
std::optional<std::string> LeadingScheme(std::string_view value) {
  // Without "://" there is no scheme, so proxy:3128 is read as host and port and not as a scheme
  // named proxy.
  const std::size_t sep = value.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view scheme = value.substr(0, sep);
  // The cast matters: the character functions are undefined for negative values, which a plain
  // char above 127 can have.
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  return format::ToLowerASCII(scheme);
}

}  // namespace

// Error texts never quote the value: it may carry a password.
Result<Proxy> ParseProxyURL(std::string_view value) {
  std::string scheme = "http";
  std::string_view rest = value;
  if (std::optional<std::string> s = LeadingScheme(value)) {
    scheme = *s;
    // Lower-casing ASCII keeps the length, so the size of s also measures the scheme in the
    // original text; 3 more skip "://".
    rest = value.substr(s->size() + 3);
  }
  if (scheme != "http" && scheme != "socks5" && scheme != "socks5h") {
    return Fail("proxy: unknown scheme: " + scheme);
  }

  // The authority ends where a path, query or fragment begins; those mean
  // nothing for a proxy and are ignored.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  Proxy p;
  p.scheme = scheme;
  // The last '@' ends the credentials, so a raw '@' in a password survives: u:p@ss@host gives the
  // password p@ss and the host host.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const std::size_t colon = userinfo.find(':');
    // Splitting comes before decoding, so an escaped %3A in the user name is not taken for the
    // separator. The first colon splits, which lets the password hold further colons.
    std::optional<std::string> user = PercentDecode(userinfo.substr(0, colon));
    if (!user) return Fail("proxy: invalid proxy address: bad escape in user name");
    p.user = *user;
    if (colon != std::string_view::npos) {
      std::optional<std::string> password = PercentDecode(userinfo.substr(colon + 1));
      if (!password) return Fail("proxy: invalid proxy address: bad escape in password");
      p.password = *password;
      // Tells "user:@host", with an empty password, from "user@host", with none.
      p.has_password = true;
    }
  }

  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return Fail("proxy: invalid proxy address: missing ']' in host");
    }
    // The brackets are dropped here; Redacted puts them back.
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail("proxy: invalid proxy address: bad port");
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Fail("proxy: invalid proxy address: missing host");
  p.host = format::ToLowerASCII(host);

  // The default also stands when a colon is followed by nothing, as in "host:".
  p.port = scheme == "http" ? 80 : 1080;
  if (!port.empty()) {
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // from_chars stops at the first character that is no digit, so comparing end refuses "80a". A
    // number too large for int sets ec.
    if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535 ||
        port.front() == '+' || port.front() == '-') {
      return Fail("proxy: invalid proxy address: bad port");
    }
    p.port = n;
  }
  return p;
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Whatever is not in this set is written as two upper-case hex digits, one per half of the
    // byte: '@' is 0x40 and becomes %40.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The credentials stay out of the URL; CurlUserName and CurlPassword supply them.
std::string Proxy::CurlURL() const { return Redacted(); }

// libcurl before 8.8.0 percent-decodes CURLOPT_PROXYUSERNAME and
// CURLOPT_PROXYPASSWORD although they are documented as taken as-is; later
// versions take them as they are. Encode only for the versions that decode.
static bool CurlDecodesProxyCredentials() {
  // version_num holds major, minor and patch in one byte each. It comes from the library loaded at
  // run time, not from the headers, and is asked for once.
  static const bool decodes = curl_version_info(CURLVERSION_NOW)->version_num < 0x080800;
  return decodes;
}

// Encoding cancels out the library's decoding: a user name a%b is passed as a%25b and arrives as
// a%b.
std::string Proxy::CurlUserName() const {
  return CurlDecodesProxyCredentials() ? PercentEncode(user) : user;
}

std::string Proxy::CurlPassword() const {
  return CurlDecodesProxyCredentials() ? PercentEncode(password) : password;
}

// Removes the password both as it is and as libcurl was given it, because a text may carry either
// spelling. The user name is left in.
void Proxy::Scrub(std::string& text) const {
  format::Redact(text, password);
  format::Redact(text, CurlPassword());
}

std::string Proxy::Redacted() const {
  // The host is stored without brackets, so a colon in it means IPv6. Without brackets its colons
  // would run into the port.
  const bool v6 = host.find(':') != std::string::npos;
  return scheme + "://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// An empty optional means connect directly: no variable applies or the target is bypassed. An
// error means the variable is set but its address cannot be used.
Result<std::optional<Proxy>> FromEnvironment(std::string_view target_scheme,
                                             std::string_view target_host,
                                             int target_port) {
  std::string value;
  const std::string scheme = format::ToLowerASCII(target_scheme);
  if (scheme == "http") {
    value = EnvAny("HTTP_PROXY", "http_proxy");
  } else if (scheme == "https") {
    value = EnvAny("HTTPS_PROXY", "https_proxy");
  }
  if (value.empty()) return std::optional<Proxy>();
  if (ReachedDirectly(target_host, target_port, EnvAny("NO_PROXY", "no_proxy"))) {
    return std::optional<Proxy>();
  }
  // A value of blanks alone is not unset; it trims to nothing and fails with "missing host".
  Result<Proxy> p = ParseProxyURL(Trim(value));
  if (!p) return Fail(p.error());
  return std::optional<Proxy>(std::move(*p));
}

}  // namespace talvoro::proxy
