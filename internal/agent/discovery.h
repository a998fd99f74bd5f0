// Reading the realtime backend's model list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace talvoro::agent {

// Reads the first JSON value of body (anything after it is ignored) as
// {"data": [{"id": "..."}, ...]}, member names matched regardless of letter
// case and other members ignored; returns the ids that are not empty, in
// order. null stands for an absent value anywhere; any other JSON type where
// an object, array or string belongs is an error, as is a body that does
// not start with valid JSON.
Result<std::vector<std::string>> parseModelList(std::string_view body);

}  // namespace talvoro::agent
