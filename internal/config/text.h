// Small text helpers shared by the YAML reader and writer: counting and
// cutting by code points, and Base64. UTF-8 decoding, the printable test and
// quoting live in internal/format.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvoro::config::text {

// Number of code points; every invalid byte counts as one.
size_t CountRunes(std::string_view s);

// The first n code points of s (invalid bytes count as one each).
std::string_view FirstRunes(std::string_view s, size_t n);

// Standard Base64 with padding, on one line.
std::string Base64Encode(std::string_view data);

// Standard Base64 with padding; line breaks anywhere are skipped so that
// block-style values decode too. nullopt on any other deviation.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace talvoro::config::text
