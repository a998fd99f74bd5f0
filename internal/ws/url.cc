/*
 * Cuts an address into scheme, authority and target through views over the caller's text, then
 * fills a URL from the pieces. The order of the cuts matters: the fragment goes first, and the
 * authority ends at the first slash or question mark, so a colon or @ in the path or query is
 * never taken for a port or user information. HostHeader puts back the brackets and port that
 * parsing separated from the host.
 */
#include "internal/ws/url.h"

#include <algorithm>
#include <cctype>

#include "internal/format/ascii.h"

namespace talvoro::ws {

namespace {

constexpr std::string_view kMalformed = "malformed ws or wss URL";

}  // namespace

std::string URL::HostHeader() const {
  // ParseURL lets a colon into host only from a bracketed literal, so a colon is enough to tell
  // that brackets are needed.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!default_port) h += ":" + std::to_string(port);
  return h;
}

Result<URL> ParseURL(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return Fail(std::string(kMalformed));
  }
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return Fail(std::string(kMalformed));
  URL url;
  const std::string_view scheme = text.substr(0, sep);
  if (format::EqualFoldASCII(scheme, "ws")) {
    url.tls = false;
  } else if (format::EqualFoldASCII(scheme, "wss")) {
    url.tls = true;
  } else {
    return Fail(std::string(kMalformed));
  }
  std::string_view rest = text.substr(sep + 3);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto auth_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, auth_end);
  const std::string_view target =
      auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos) return Fail(std::string(kMalformed));

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(std::string(kMalformed));
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(std::string(kMalformed));
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // An unbracketed IPv6 literal ends here: "::1" splits at its last colon into ":" and "1".
    if (host.find(':') != std::string_view::npos) return Fail(std::string(kMalformed));
  }
  if (host.empty()) return Fail(std::string(kMalformed));
  url.host = std::string(host);

  url.port = url.tls ? 443 : 80;
  if (!port.empty()) {
    // Five digits at most keep std::stoi within int; leading zeros count, so "00080" is 80 but
    // "000080" fails.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return Fail(std::string(kMalformed));
    }
    const int p = std::stoi(std::string(port));
    if (p < 1 || p > 65535) return Fail(std::string(kMalformed));
    // Compared before the overwrite, while url.port still holds the scheme's default.
    url.default_port = p == url.port;
    url.port = p;
  }

  if (target.empty()) {
    url.target = "/";
  } else if (target.front() == '?') {
    url.target = "/" + std::string(target);
  } else {
    url.target = std::string(target);
  }
  return url;
}

}  // namespace talvoro::ws
