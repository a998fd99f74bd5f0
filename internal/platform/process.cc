// The parts of process execution that are the same on every system.
#include <cstdio>
#include <limits>

#include "internal/platform/process.h"

namespace talvoro::platform {

Deadline DeadlineAfter(int64_t seconds) {
  if (seconds < 0) return Deadline::min();
  const Deadline now = Deadline::clock::now();
  // Compared in seconds, so that the check itself cannot overflow.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Deadline::max() - now);
  if (seconds >= room.count()) return kNoDeadline;
  return now + std::chrono::seconds(seconds);
}

std::string ExitStatusText(uint32_t code) {
  if (code <= 65535) return "exit status " + std::to_string(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", code);
  return std::string("exit status 0x") + hex;
}

}  // namespace talvoro::platform
