// libFuzzer target for the API answer decoder: whatever a server sends ends
// in an error or in fields that agree with a full parse of the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string id;
  std::string key;
  const talvoro::json::TextField fields[] = {{"nodeId", &id}, {"nodeKey", &key}};
  if (!talvoro::json::DecodeTextFields(input, fields)) return 0;

  // Accepted: the text is one JSON value, null or an object, and each field
  // holds the last string member of its name in any letter case.
  const nlohmann::json whole = nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false);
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
