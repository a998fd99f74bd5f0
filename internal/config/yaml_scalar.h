// What a plain (unquoted, untagged) YAML scalar means: the YAML 1.1 reading
// the file's reader applies, and the writer's test for texts that must be
// quoted to read back as themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace talvoro::config::yaml {

enum class Kind { kNull, kBool, kInt, kUint, kFloat, kTimestamp, kMerge, kStr };

struct Resolved {
  Kind kind = Kind::kStr;
  bool boolean = false;
  int64_t integer = 0;            // kInt
  uint64_t unsigned_integer = 0;  // kUint: above the int64 range
  double real = 0;                // kFloat
  // A kFloat written as a bare decimal integer ("08", or one too large for
  // 64 bits). It has no fraction to cut off: an integer member takes its
  // exact value when that fits (literal_fits, integer) and rejects it
  // otherwise, rather than rounding it through a double.
  bool integer_literal = false;
  bool literal_fits = false;
};

// The short tag of a kind: "!!int", "!!str", ...
std::string_view ShortTag(Kind kind);

// Resolves a plain scalar. try_timestamp is off when the scalar carries an
// explicit tag other than !!timestamp.
Resolved ResolvePlain(std::string_view text, bool try_timestamp = true);

// YAML 1.1 forms this reader keeps as text but other readers do not: the
// base-60 numbers (1:30) and the y/n/yes/no/on/off booleans (the value of
// such a word; nullopt for any other text).
bool IsBase60Number(std::string_view text);
std::optional<bool> Yaml11Bool(std::string_view text);

// Whether the text, written plain, would read as something other than this
// text here or in another YAML 1.1 reader.
bool ReadsAsNonText(std::string_view text);

// Integer syntax of the reader ("_" already removed): an optional sign
// (signed form only), then with base 0 a 0x/0o/0b prefix, a leading 0 for
// octal, or decimal digits. nullopt on bad syntax or overflow.
std::optional<uint64_t> ParseUnsigned(std::string_view s, int base);
std::optional<int64_t> ParseSigned(std::string_view s, int base);

}  // namespace talvoro::config::yaml
