// libFuzzer target for the API answer decoder: whatever a server sends ends
// in an error or in fields that agree with a full parse of the same text, and
// what a full parse finds well-formed is refused only for a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/format/ascii.h"
#include "internal/json/text_fields.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Whether the top-level object of the text names a member twice, exactly.
bool RepeatsAName(std::string_view text) {
  bool repeats = false;
  std::set<std::string> names;
  const nlohmann::json::parser_callback_t watch =
      [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
            !names.insert(parsed.get<std::string>()).second) {
          repeats = true;
        }
        return true;
      };
  (void)nlohmann::json::parse(text, watch, /*allow_exceptions=*/false);
  return repeats;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string id;
  std::string key;
  const talvoro::json::TextField fields[] = {{"nodeId", &id}, {"nodeKey", &key}};
  const bool accepted = talvoro::json::DecodeTextFields(input, fields).has_value();
  const nlohmann::json whole = nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false);

  if (!accepted) {
    // Refused: the text is not one JSON value (nlohmann skips a leading
    // byte-order mark, the decoder does not), or not null or an object, or
    // a member of a field's name holds something else than a string or null.
    if (whole.is_discarded() || input.substr(0, 3) == "\xEF\xBB\xBF") return 0;
    if (!whole.is_null() && !whole.is_object()) return 0;
    bool mistyped = false;
    if (whole.is_object()) {
      for (const auto& [name, member] : whole.items()) {
        if ((talvoro::format::EqualFoldASCII(name, "nodeId") ||
             talvoro::format::EqualFoldASCII(name, "nodeKey")) &&
            !member.is_string() && !member.is_null()) {
          mistyped = true;
        }
      }
    }
    // nlohmann keeps one value per exact name, the last, so a mistyped
    // member that a later one of the same name replaced is not seen here:
    // a refusal is then right, and cannot be told from a wrong one.
    if (!mistyped) Check(RepeatsAName(input));
    return 0;
  }

  // Accepted: the text is one JSON value, null or an object, and each field
  // holds the last string member of its name in any letter case.
  Check(!whole.is_discarded());
  Check(whole.is_null() || whole.is_object());
  if (whole.is_null()) {
    Check(id.empty() && key.empty());
    return 0;
  }
  // nlohmann keeps one value per exact name, the last; the decoder keeps the
  // last string of any spelling and lets a later null pass. Without nulls
  // its value is therefore one of the strings the full parse kept.
  for (const auto& [field, value] : {std::pair{std::string_view("nodeId"), &id},
                                     std::pair{std::string_view("nodeKey"), &key}}) {
    bool null = false;
    bool any = false;
    bool found = false;
    for (const auto& [name, member] : whole.items()) {
      if (!talvoro::format::EqualFoldASCII(name, field)) continue;
      Check(member.is_string() || member.is_null());
      null = null || member.is_null();
      if (member.is_string()) {
        any = true;
        found = found || member.get_ref<const std::string&>() == *value;
      }
    }
    if (!null) Check(any ? found : value->empty());
  }
  return 0;
}
