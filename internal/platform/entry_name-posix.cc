/*
 * Takes every name and compares bytes, so "x" and "X" stay two entries.
 */
#include "internal/platform/entry_name.h"

namespace talvoro::platform {

std::optional<std::string> RefuseEntryName(std::string_view) { return std::nullopt; }

bool SameEntryName(std::string_view a, std::string_view b) { return a == b; }

}  // namespace talvoro::platform
