// The parts of process execution that are the same on every system.
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "internal/platform/platform.h"
#include "internal/platform/process.h"
#include "internal/platform/process_run.h"

namespace talvoro::platform {

namespace {

struct Pins {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> paths;  // guarded by mu
};

Pins& PinTable() {
  static Pins* pins = new Pins;
  return *pins;
}

}  // namespace

void PinProgram(std::string_view name, std::string path) {
  Pins& p = PinTable();
  std::lock_guard lock(p.mu);
  p.paths[std::string(name)] = std::move(path);
}

std::optional<std::string> detail::PinnedProgram(std::string_view name) {
  Pins& p = PinTable();
  std::lock_guard lock(p.mu);
  const auto it = p.paths.find(name);
  if (it == p.paths.end()) return std::nullopt;
  return it->second;
}

Deadline DeadlineAfter(int64_t seconds) {
  // The earliest time point there is, so RunProcess's first check refuses it whatever the clock
  // reads.
  if (seconds < 0) return Deadline::min();
  const Deadline now = Deadline::clock::now();
  // Compared in seconds, so that the check itself cannot overflow.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Deadline::max() - now);
  // room is cut to whole seconds, so a smaller count always fits in the sum below; an equal one
  // saturates.
  if (seconds >= room.count()) return kNoDeadline;
  return now + std::chrono::seconds(seconds);
}

ProcessResult RunProcess(const Command& cmd, Deadline deadline, std::stop_token stop) {
  if (Deadline::clock::now() >= deadline) {
    ProcessResult result;
    result.status = Fail("context deadline exceeded");
    return result;
  }
  // A batch file is found only when nothing else of that name is (and is
  // then refused).
  auto path = LookPathProgram(cmd.program);
  if (!path) path = LookPath(cmd.program);
  if (!path) {
    ProcessResult result;
    result.status = Fail("exec: \"" + cmd.program + "\": executable file not found in " +
                         detail::kSearchPathName);
    return result;
  }
  return detail::RunFound(*path, cmd, deadline, std::move(stop));
}

std::string ExitStatusText(uint32_t code) {
  if (code <= 65535) return "exit status " + std::to_string(code);
  // A 32-bit code needs at most eight digits and the terminator: 3221225477 becomes "exit status
  // 0xc0000005".
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", code);
  return std::string("exit status 0x") + hex;
}

}  // namespace talvoro::platform
