// Plain HTTP/1.0 requests to a server on 127.0.0.1 (the node's status
// endpoint, a Prometheus server), and the endpoint's port read from the
// node's output. Header-only, POSIX sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/program.h"

namespace talvoro::testing {

struct LoopbackAnswer {
  int status = 0;  // 0: no answer
  std::string body;
};

// One HTTP/1.0 request with the given header lines (a POST with an empty
// body), read until the server closes: no chunked answers. Each read waits
// at most 5 s, the status endpoint's own bound on a request.
inline LoopbackAnswer LoopbackRequest(uint16_t port, const std::string& method,
                                      const std::string& target,
                                      const std::vector<std::string>& headers) {
  std::string req = method + " " + target + " HTTP/1.0\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (method == "POST") req += "Content-Length: 0\r\n";
  req += "\r\n";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[8192];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t head_end = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return {};
  return {std::atoi(got.c_str() + 9), got.substr(head_end + 4)};
}

// The port of the status endpoint `start --status-listen` opened, from the
// line in output that says where it listens; nullopt without that line.
inline std::optional<uint16_t> StatusPort(const std::string& output) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex(R"(status endpoint: http://127\.0\.0\.1:(\d+) )"))) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(std::stoi(m[1]));
}

// The same, once the node has said where it listens; nullopt when it did
// not say so in time.
inline std::optional<uint16_t> WaitForStatusPort(const Program& node) {
  if (!node.WaitForOutput("(/healthz, /readyz, /metrics)")) return std::nullopt;
  return StatusPort(node.Output());
}

}  // namespace talvoro::testing
