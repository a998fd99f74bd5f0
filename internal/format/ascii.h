// Letter case of protocol words (URL schemes, header names, host names),
// which are ASCII: only A-Z and a-z are folded, whatever the C library's
// locale says, and every other byte is left as it is.
#pragma once

#include <string>
#include <string_view>

namespace talvoro::format {

std::string ToLowerASCII(std::string_view s);

// Whether a and b are the same once ASCII letters are folded.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace talvoro::format
