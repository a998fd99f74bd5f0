// Decoding an API response into a record of a few text members, the way the
// node reads the answers of its HTTP requests: names matched regardless of
// letter case, every other member ignored.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace talvoro::json {

// One text member of the record: its name and where its value goes.
struct TextField {
  std::string_view name;  // ASCII, as the record names it ("nodeId")
  std::string* value;
};

// Decodes text, which must be exactly one JSON value (white space around it
// allowed), into fields:
//   - a member of the top-level object whose name equals a field's name once
//     ASCII letters are folded ("NODEID", "NodeId") sets that field; when a
//     name comes more than once, the last one wins;
//   - other members are ignored, whatever they hold;
//   - a member that is absent or null leaves its field as it was, and so
//     does a top-level null;
//   - a matched member that is not a string, a top-level value that is not an
//     object, broken JSON (invalid UTF-8 and a byte-order mark included) and
//     text after the value are errors.
// On error the fields may hold part of the values. Only the matched strings
// are kept in memory, so the cost of ignored members is their parsing alone,
// however deep they nest.
Status DecodeTextFields(std::string_view text, std::span<const TextField> fields);

}  // namespace talvoro::json
