// Shared by the fuzz targets, outside the product's code. For their
// reference parses with nlohmann::json: notes whether some object repeats a
// member name in any letter case. A full parse keeps one value per exact
// name and loses the order of the others, so only inputs without such
// repeats can be compared exactly with the node's own readers, which take
// names regardless of letter case.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/format/ascii.h"

namespace talvoro::fuzzing {

class RepeatedNameWatch {
 public:
  // The callback to pass to the parse; valid while this object lives.
  nlohmann::json::parser_callback_t Callback() {
    return [this](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
      switch (event) {
        case nlohmann::json::parse_event_t::object_start:
          names_.emplace_back();
          break;
        case nlohmann::json::parse_event_t::object_end:
          if (!names_.empty()) names_.pop_back();
          break;
        case nlohmann::json::parse_event_t::key:
          if (!names_.empty() &&
              !names_.back().insert(format::ToLowerASCII(parsed.get<std::string>())).second) {
            found_ = true;
          }
          break;
        default:
          break;
      }
      return true;
    };
  }

  bool found() const { return found_; }

 private:
  bool found_ = false;
  std::vector<std::set<std::string>> names_;
};

}  // namespace talvoro::fuzzing
