// Numeric IP addresses in text, read the way the system's inet_pton reads
// them. inet-posix.cc and inet-win32.cc implement it.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace talvoro::platform {

// The four bytes of a dotted IPv4 address ("127.0.0.1"), in network order;
// nullopt when text is not one.
std::optional<std::array<unsigned char, 4>> ParseIPv4(const std::string& text);

// The sixteen bytes of an IPv6 address ("::1"), in network order; nullopt
// when text is not one.
std::optional<std::array<unsigned char, 16>> ParseIPv6(const std::string& text);

}  // namespace talvoro::platform
