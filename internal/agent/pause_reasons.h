// Why the node is paused. Every source sets or clears its own reason; the
// node is paused while any reason is set, and the owner's own pause wins
// over every other (nothing but the owner ends it).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace talvoro::agent {

enum class PauseSource { kOwner, kSchedule, kGpu, kBackOff };

struct PauseReason {
  // The whole log line that says why, e.g. "paused: schedule (until Mon 22:00)",
  // "paused: GPU 0 at 86 °C, limit 80 °C", "paused by the owner".
  std::string line;
  // When the pause is known to end (a schedule), for the status answers.
  std::optional<std::chrono::system_clock::time_point> until;
};

class PauseSink {
 public:
  virtual ~PauseSink() = default;
  // Sets this source's reason; nullopt clears it. Thread-safe; never blocks
  // on the network.
  virtual void SetPauseReason(PauseSource source, std::optional<PauseReason> reason) = 0;
};

}  // namespace talvoro::agent
