// UTF-8 walking and the printable-character test, shared by everything that
// quotes, escapes or checks text so that all of them agree on what is valid
// and what may be shown as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvoro::format {

// Decodes the code point that starts at s[pos] (pos < s.size()). Returns its
// length in bytes and stores it in *cp, or returns 0 when the bytes there are
// not valid UTF-8: overlong forms, surrogates, values above U+10FFFF and
// sequences cut short all count as invalid. *cp is left alone on 0.
std::size_t DecodeRune(std::string_view s, std::size_t pos, char32_t* cp);

bool IsValidUTF8(std::string_view s);

// s with each byte that is not part of valid UTF-8 replaced by U+FFFD, one
// replacement per byte, as the control-message writer encodes such text.
std::string ReplaceInvalidUTF8(std::string_view s);

// Letters, marks, numbers, punctuation, symbols and the ASCII space. Everything
// else (controls, other spaces, format, private-use and unassigned characters)
// is invisible or changes the layout, so callers escape it.
bool IsPrintable(char32_t cp);

// Appends cp (a valid code point) in UTF-8.
void AppendRune(std::string& out, char32_t cp);

}  // namespace talvoro::format
