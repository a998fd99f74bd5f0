// The program's logger: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message" in local time, with no level or source prefix.
// A Windows service, which has no standard error, writes the same lines to
// the event log (platform/service.h).
#pragma once

#include <string_view>

namespace talvoro::logging {

// Writes one log line, adding a line feed when the message does not end in
// one. The line leaves in a single write under a process-wide lock, so lines
// from concurrent threads never interleave.
void Print(std::string_view message);

// Writes the line and ends the process at once with status 1. Nothing else
// runs: no destructors, no atexit handlers, no stream flushing (a service
// tells its manager it stopped with that status: platform::Exit).
[[noreturn]] void Fatal(std::string_view message);

// Sends later lines to fd instead of standard error (2); fd stays owned by the
// caller. Pass 2 to restore.
void SetOutputFdForTest(int fd);

}  // namespace talvoro::logging
