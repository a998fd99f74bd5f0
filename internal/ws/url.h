// Parsing of ws:// and wss:// addresses.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace talvoro::ws {

struct URL {
  bool tls = false;   // wss
  std::string host;   // without brackets for IPv6 literals
  int port = 0;       // defaulted: 80 for ws, 443 for wss
  std::string target; // path and query as sent in the request line; never empty
  bool default_port = true;

  // The Host header: host (bracketed for IPv6) and the port when not the
  // scheme's default.
  std::string HostHeader() const;
};

// Fails with "malformed ws or wss URL" unless the scheme is ws or wss, a host
// is given, the port (if any) is a number from 1 to 65535, no user
// information is present and no byte is a blank or a control character (the
// target ends up in the request line, where such bytes would change the
// request). A fragment is dropped.
Result<URL> ParseURL(std::string_view text);

}  // namespace talvoro::ws
