// White space in the Unicode sense, for trimming what the user typed.
#pragma once

#include <string_view>

namespace talvoro::format {

// Unicode's White_Space characters: tab, line feed, vertical tab, form feed,
// carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t cp);

// s without the white space at either end. Bytes that are not valid UTF-8
// are not white space.
std::string_view TrimSpace(std::string_view s);

// Whether s holds anything besides white space.
bool HasNonSpace(std::string_view s);

}  // namespace talvoro::format
