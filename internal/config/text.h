// Small text helpers shared by the YAML reader and writer: UTF-8 walking,
// the printable-character test, Go-style quoting and Base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvoro::config::text {

// Decodes the code point that starts at s[pos]. Returns its length in bytes
// and stores it in *cp, or returns 0 when the bytes there are not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
size_t DecodeRune(std::string_view s, size_t pos, char32_t* cp);

bool IsValidUTF8(std::string_view s);

// Number of code points; every invalid byte counts as one.
size_t CountRunes(std::string_view s);

// The first n code points of s (invalid bytes count as one each).
std::string_view FirstRunes(std::string_view s, size_t n);

// Letters, marks, numbers, punctuation, symbols and the ASCII space. Every
// other character is written escaped, so the file never holds invisible or
// layout-changing characters.
bool IsPrintable(char32_t cp);

// Appends cp in UTF-8.
void AppendRune(std::string& out, char32_t cp);

// A double-quoted literal in Go syntax (%q / %#v of a string): escapes for
// quotes, backslashes, control and non-printable characters, \x for bytes
// that are not UTF-8.
std::string GoQuote(std::string_view s);

// Standard Base64 with padding, on one line.
std::string Base64Encode(std::string_view data);

// Standard Base64 with padding; line breaks anywhere are skipped so that
// block-style values decode too. nullopt on any other deviation.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace talvoro::config::text
