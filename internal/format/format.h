// Text forms shared by every message the program prints: the quoted form of
// a text (%q) and the bracketed form of a list of texts (%v).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvoro::format {

// The text between double quotes, escaped so that the result is one line of
// printable UTF-8 whatever the input holds: \" and \\, the C escapes \a \b
// \f \n \r \t \v, \xNN for other control characters and for every byte that
// is not part of valid UTF-8, \uNNNN or \UNNNNNNNN for characters that are not
// printable. Printable means a letter, mark, number, punctuation or symbol, or
// the ASCII space; everything else passes unchanged.
std::string Quote(std::string_view text);

// text with each control character (U+0000 to U+001F, U+007F to U+009F)
// escaped as Quote escapes it (\n, \x1b, \u0085, ...), and nothing else
// changed: no quotes around it, backslashes and invalid bytes as they are. A
// log line that carries outside text (a job id, a server's reason) thus stays
// one line.
std::string EscapeControls(std::string_view text);

// Replaces every occurrence of secret in text that stands as a whole value
// by "***", so that a secret a peer or a library echoed back never reaches an
// error text or a log line: in a JSON string, a form field, a URL's user
// information or between blanks, but not inside another word ("a" leaves
// "Unauthorized" alone). Where secret begins or ends with a letter, digit,
// '_' or a byte of a multi-byte character, the text next to that end must
// not be one too. An empty secret changes nothing.
void Redact(std::string& text, std::string_view secret);

// "[a b c]": the items separated by single blanks, unchanged; "[]" when empty.
std::string List(const std::vector<std::string>& items);
// A list that was never set prints like an empty one.
std::string List(const std::optional<std::vector<std::string>>& items);

}  // namespace talvoro::format
