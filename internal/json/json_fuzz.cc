// libFuzzer target: the reader must refuse or accept any bytes without
// crashing, and whatever the writer produces must read back as the value it
// was made from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/json/json.h"

namespace {

// nlohmann's own reading of UTF-8, as a second opinion: a text that holds
// an invalid byte dumps differently when such bytes are replaced and when
// they are dropped. (Its strict handler throws instead, which costs more.)
bool ValidUTF8(std::string_view s) {
  const talvoro::json::Value v = std::string(s);
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) ==
         v.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore);
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// Reads text back the way the node's peer would: any JSON parser must take
// it, and it must hold the value that was written.
void CheckReadsBack(const talvoro::json::Value& want, const std::string& text) {
  auto again = talvoro::json::ParseObject(text);
  Check(again.has_value());
  Check(*again == want);
  Check(talvoro::json::Write(*again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // 1. The bytes as a control message, and as any value (a worker's
  // output.json): the same reader, which takes an object either way.
  const auto object = talvoro::json::ParseObject(input);
  const auto value = talvoro::json::ParseValue(input);
  if (object) {
    CheckReadsBack(*object, talvoro::json::Write(*object));
    (void)talvoro::json::FormatValue(*object);
    Check(value.has_value() && *value == *object);
  }
  if (value) {
    Check(object.has_value() == value->is_object());
    const std::string text = talvoro::json::Write(*value);
    auto again = talvoro::json::ParseValue(text);
    Check(again.has_value() && *again == *value && talvoro::json::Write(*again) == text);
    (void)talvoro::json::FormatValue(*value);
  }

  // 2. The bytes as a string member: escapes and UTF-8 repair.
  talvoro::json::Value msg = talvoro::json::Value::object();
  msg[std::string(input)] = std::string(input);
  const std::string text = talvoro::json::Write(msg);
  // Invalid bytes are replaced, so the text is valid JSON either way.
  auto back = talvoro::json::ParseObject(text);
  Check(back.has_value());
  if (ValidUTF8(input)) CheckReadsBack(msg, text);
  return 0;
}
