// libFuzzer target for the reader of the realtime backend's model list (the
// answer to GET <baseUrl>/models): whatever the backend sends ends in an
// error or in a list of ids, and agrees with a full parse of the same first
// JSON value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agent/discovery.h"
#include "fuzz/repeated_names.h"
#include "internal/format/ascii.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  for (const auto& [key, value] : obj.items()) {
    if (talvoro::format::EqualFoldASCII(key, name)) return &value;
  }
  return nullptr;
}

// The documented reading of a parsed answer: {"data": [{"id": "..."}]},
// names in any letter case, null standing for absent; nullopt for a type
// error.
std::optional<std::vector<std::string>> Want(const nlohmann::json& v) {
  std::vector<std::string> ids;
  if (v.is_null()) return ids;
  if (!v.is_object()) return std::nullopt;
  const nlohmann::json* list = Member(v, "data");
  if (list == nullptr || list->is_null()) return ids;
  if (!list->is_array()) return std::nullopt;
  for (const nlohmann::json& element : *list) {
    if (element.is_null()) continue;
    if (!element.is_object()) return std::nullopt;
    const nlohmann::json* id = Member(element, "id");
    if (id == nullptr || id->is_null()) continue;
    if (!id->is_string()) return std::nullopt;
    if (!id->get_ref<const std::string&>().empty()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto got = talvoro::agent::parseModelList(body);
  if (got) {
    for (const std::string& id : *got) Check(!id.empty(), "empty id");
  } else {
    Check(got.error().message().rfind("json: ", 0) == 0, "error text without \"json: \"");
  }

  // The first value of the body, parsed whole (what follows it is not read);
  // only bodies without repeated names are compared exactly.
  talvoro::fuzzing::RepeatedNameWatch names;
  const nlohmann::json::parser_callback_t watch = names.Callback();
  nlohmann::json whole;
  nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json> dom(whole, watch,
                                                                    /*allow_exceptions_=*/false);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(body.begin(), body.end(), &dom,
                                       nlohmann::json::input_format_t::json, /*strict=*/false) &&
             !whole.is_discarded();
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) {
    Check(!got, "ids from broken JSON");
    return 0;
  }
  if (names.found()) return 0;
  const std::optional<std::vector<std::string>> want = Want(whole);
  Check(want.has_value() == got.has_value(), "reader and full parse disagree on errors");
  if (want) Check(*want == *got, "reader and full parse disagree on the ids");
  return 0;
}
