// Names of entries in a directory as this system reads them: whether a name
// (a job id, say) names one new entry of its own, and when two names are the
// same entry. POSIX systems take a name byte for byte; Windows rewrites some
// names and compares them without regard to case (win_names.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvoro::platform {

// Why name, put directly inside a directory, would not name one new entry
// of its own there (the system would rewrite it, or take it for a device, a
// data stream or another entry's short name), or nullopt when it would. On
// POSIX systems every name is taken: the separator and NUL are for the
// caller, which refuses them on every system.
std::optional<std::string> RefuseEntryName(std::string_view name);

// Whether the names a and b, both taken by RefuseEntryName, name the same
// entry of one directory: equal bytes on POSIX systems; on Windows equal but
// for case, as the file system compares names.
bool SameEntryName(std::string_view a, std::string_view b);

}  // namespace talvoro::platform
