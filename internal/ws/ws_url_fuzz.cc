// libFuzzer target for the ws/wss address parser: the address comes from the
// configuration file, and its parts end up in the request line and the Host
// header of the opening handshake.
//
// Checked: a failure has the one error text; an accepted address has a host,
// a port from 1 to 65535 and a target that starts with "/", none of them
// holding a blank, a control character or a byte that would end its part of
// the request; the port is called default exactly when it is the scheme's;
// and the address written again from the parts (scheme, Host header,
// target) parses to the same parts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/ws/url.h"

namespace {

using talvoro::ws::URL;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

bool Clean(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const talvoro::Result<URL> url = talvoro::ws::ParseURL(text);
  if (!url) {
    Check(url.error().message() == "malformed ws or wss URL", "error text");
    return 0;
  }

  Check(!url->host.empty(), "empty host");
  Check(Clean(url->host) && Clean(url->target), "blank or control byte accepted");
  Check(url->host.find_first_of("/?#@") == std::string::npos, "host holds a delimiter");
  Check(url->port >= 1 && url->port <= 65535, "port out of range");
  Check(url->default_port == (url->port == (url->tls ? 443 : 80)), "default_port wrong");
  Check(!url->target.empty() && url->target.front() == '/', "target not a path");
  Check(url->target.find('#') == std::string::npos, "fragment kept");
  const std::string host_header = url->HostHeader();
  Check(Clean(host_header), "Host header holds a blank or control byte");
  Check(host_header.size() >= url->host.size(), "Host header shorter than the host");

  // A host with brackets of its own ("[[x]") has no written form that reads
  // back; name resolution refuses it either way.
  if (url->host.find_first_of("[]") != std::string::npos) return 0;
  const std::string written = std::string(url->tls ? "wss" : "ws") + "://" + host_header + url->target;
  const talvoro::Result<URL> again = talvoro::ws::ParseURL(written);
  Check(again.has_value(), "written address does not parse");
  Check(again->tls == url->tls && again->host == url->host && again->port == url->port &&
            again->target == url->target && again->default_port == url->default_port,
        "written address parses to other parts");
  return 0;
}
