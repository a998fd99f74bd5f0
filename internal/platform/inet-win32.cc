// Winsock's inet_pton is a pure conversion: it needs no WSAStartup.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "internal/platform/inet.h"

namespace talvoro::platform {

std::optional<std::array<unsigned char, 4>> ParseIPv4(const std::string& text) {
  IN_ADDR v4{};
  // Only 1 means a parsed address; 0 for malformed text and -1 for an error both give nullopt.
  if (::inet_pton(AF_INET, text.c_str(), &v4) != 1) return std::nullopt;
  std::array<unsigned char, 4> out{};
  std::memcpy(out.data(), &v4, out.size());
  return out;
}

std::optional<std::array<unsigned char, 16>> ParseIPv6(const std::string& text) {
  IN6_ADDR v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  std::array<unsigned char, 16> out{};
  // "::1" gives fifteen zero bytes, then 1.
  std::memcpy(out.data(), &v6, out.size());
  return out;
}

}  // namespace talvoro::platform
