// Control-message JSON: how the node reads what the server sends and writes
// what it sends back.
//
// Values are nlohmann::json. Its objects are std::map keyed by std::string, so
// iterating an object already yields the members in ascending byte order of
// their names, which is the order the writer must use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvoro::json {

using Value = nlohmann::json;

// Parses text that must be exactly one JSON object (white space around it
// allowed). Every number that arrives is held as a double, also integers, so
// that large integers behave as doubles do. Returns nullopt for anything else:
// broken JSON, another kind of value, trailing text, or nesting deeper than
// kMaxDepth (such a message could not be handled without risking the stack).
inline constexpr int kMaxDepth = 512;
std::optional<Value> ParseObject(std::string_view text);

// Like ParseObject, but the value may be of any kind: object, array, string,
// number, true, false or null.
std::optional<Value> ParseValue(std::string_view text);

// Writes v compactly by the control-message rules: members in byte order;
// " and \ escaped with a backslash; \b \f \n \r \t; other controls as
// \u00xx; < > & as \u003c \u003e \u0026; U+2028 and U+2029 escaped; each
// byte that is not part of valid UTF-8 as \ufffd. Integers in decimal;
// doubles in the shortest form that reads back to the same value, in
// exponent form below 1e-6 and from 1e21 up ("1e-7", "1e+21"). Non-finite
// doubles cannot occur in parsed input and are written as null. No line feed
// is appended.
std::string Write(const Value& v);

// A value in the general printing form used in log lines and error texts:
// a string unchanged, null as "<nil>", booleans and numbers as text, and
// objects and arrays as compact JSON.
std::string FormatValue(const Value& v);

}  // namespace talvoro::json
