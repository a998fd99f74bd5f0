// What RunProcess leaves to each system once the checks that every system
// shares are done (process.cc): starting the program found on PATH and
// waiting for it. Not for callers outside internal/platform.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/platform/process.h"

namespace talvoro::platform::detail {

// How the error for a program not found names the search path: the
// variable as the system's own shell writes it.
extern const char* const kSearchPathName;

// The path PinProgram gave name, if any: LookPath's answer for it.
std::optional<std::string> PinnedProgram(std::string_view name);

// Runs cmd from path (LookPath's result), as RunProcess describes.
ProcessResult RunFound(const std::string& path, const Command& cmd, Deadline deadline,
                       std::stop_token stop);

}  // namespace talvoro::platform::detail
