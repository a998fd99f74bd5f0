// Windows file names as the system reads them: a name that is handed to
// CreateDirectoryW is first rewritten by the system's path normalisation
// (trailing dots and blanks dropped, device names turned into devices), and
// some names do not name a file of their own at all ("name:stream" is a
// data stream of "name", "JOBNAM~1" may be another entry's short name).
// Pure text work, so that it is built, tested and fuzzed on every system;
// only the Windows build uses it for real (entry_name.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvoro::platform::winnames {

// Why name (UTF-8), put directly inside a directory, would not name one new
// entry of its own there as Windows reads names, or nullopt when it would.
// Refused: text that is not UTF-8 (the conversion to UTF-16 would turn
// different texts into one name), control characters, the characters
// <>:"|?* and the separators / and \, "." and "..", a trailing dot or blank,
// a device name (IsDeviceName) or the reserved COM0 and LPT0, also with an
// extension and with blanks before it ("aux.txt", "Com1 .log"), in any case,
// and a name of the form of a short (8.3) name with a "~" and a digit.
std::optional<std::string> RefuseName(std::string_view name);

// Whether Windows 10 takes name for a device: CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM1-COM9, LPT1-LPT9, and COM or LPT with a superscript 1, 2 or
// 3, compared without regard to ASCII case with the part of name before its
// first dot or colon, less trailing blanks.
bool IsDeviceName(std::string_view name);

// What GetFullPathNameW makes of dir joined with name, modelled for a dir
// that is already a full path of a drive ("C:\work", "C:\") and a name
// without separators: "." is dir, ".." dir's parent, trailing dots and
// blanks of name are dropped (nothing left: dir itself, with a trailing
// separator), and a device name becomes "\\.\" and its base name.
std::string JoinFullPathModel(std::string_view dir, std::string_view name);

}  // namespace talvoro::platform::winnames
