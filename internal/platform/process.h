// Running a program to its end under a deadline, the way the grid job runner
// runs `docker`: found by name on PATH, an argument vector and no shell,
// standard input from the null device, standard error collected whole,
// standard output discarded or collected, environment and current directory
// inherited.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace talvoro::platform {

using Deadline = std::chrono::steady_clock::time_point;
// A deadline that never passes.
inline constexpr Deadline kNoDeadline = Deadline::max();

// now + seconds, saturating at kNoDeadline when the sum cannot be
// represented; a negative count gives a deadline that has passed already.
Deadline DeadlineAfter(int64_t seconds);

// How much of each collected stream is kept. A program may write without
// end (until its deadline, minutes away); what comes after this much is read
// and dropped, only counted, so that memory stays bounded.
inline constexpr std::size_t kMaxCapturedBytes = std::size_t{1} << 20;

struct Command {
  // A name looked up on PATH by LookPath's rules (absolute entries only).
  std::string program;
  // The arguments after the program's name.
  std::vector<std::string> args;
  // Standard output is discarded unless this is set.
  bool capture_stdout = false;
};

struct ProcessResult {
  // Success for exit status 0. Otherwise one of:
  //   "exit status N" (ExitStatusText), also "exit status 1" for a process
  //     killed because the deadline passed;
  //   "context deadline exceeded" when the deadline had passed before the
  //     start (the program was not started);
  //   "signal: <name>" for a process ended by a signal it was not sent at the
  //     deadline;
  //   the reason the program could not be found or started.
  Status status;
  bool killed_at_deadline = false;  // or at the stop
  // Ended by a signal rather than by exiting, whoever sent it (the deadline
  // included): whatever the program was looking after may still run.
  bool signaled = false;
  std::string stdout_output;  // only with capture_stdout
  std::string stderr_output;  // what was written to standard error
  // Bytes written beyond the first kMaxCapturedBytes of each stream.
  std::size_t stdout_dropped = 0;
  std::size_t stderr_dropped = 0;
};

// Starts cmd and waits for it. The program runs in a process group of its
// own; when the deadline passes, the whole group is killed. The wait lasts
// until the program has ended and its standard error is at end of file, so
// that everything written there by helpers it started is collected too.
// A stop requested through stop ends the program as the deadline does.
ProcessResult RunProcess(const Command& cmd, Deadline deadline, std::stop_token stop = {});

// "exit status " and the code: decimal up to 65535, above that "0x" and
// lower-case hexadecimal (Windows reports NTSTATUS values as exit codes).
std::string ExitStatusText(uint32_t code);

}  // namespace talvoro::platform
