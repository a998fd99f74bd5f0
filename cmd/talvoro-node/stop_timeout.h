// The value of start's --stop-timeout flag: a duration such as "30s",
// "1m30s", "500ms" or "0".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace talvoro::cmd {

// One or more decimal numbers each followed by a unit (ms, s, m, h), or a
// bare number of seconds ("0" ends the work at once). At most one day.
Result<std::chrono::milliseconds> ParseStopTimeout(std::string_view text);

// "30s", "1m30s", "500ms", "0s": as short as it goes.
std::string FormatStopTimeout(std::chrono::milliseconds d);

}  // namespace talvoro::cmd
