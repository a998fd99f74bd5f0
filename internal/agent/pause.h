// The node's pause as the process holds it: the reasons of every source,
// whether any holds, and since when. The sources (the owner, a schedule,
// the watchers) set their reasons here; the start command acts on the
// changes (the node's refusals, the close of the channel, no dial), and the
// status endpoint shows them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/pause_reasons.h"
#include "internal/metrics/metrics.h"

namespace talvoro::agent {

// "owner", "schedule", "gpu", "backOff": the source's name in answers.
std::string_view PauseSourceName(PauseSource source);

class PauseState final : public PauseSink {
 public:
  using Clock = std::chrono::steady_clock;

  // metrics, when given, hears every change (talvoro_paused and the time
  // paused).
  explicit PauseState(metrics::Metrics* metrics = nullptr) : metrics_(metrics) {}
  PauseState(const PauseState&) = delete;
  PauseState& operator=(const PauseState&) = delete;

  // Logs the line of the reason in force whenever that changes: the
  // source's own line when a pause begins or its reason takes over, and
  // "resumed" once no reason is left.
  void SetPauseReason(PauseSource source, std::optional<PauseReason> reason) override;

  bool paused() const;
  // The reason in force: the owner's when set (nothing else ends it), else
  // the first set in the order of PauseSource.
  std::optional<PauseReason> InForce() const;

  struct Entry {
    PauseSource source;
    PauseReason reason;
  };
  struct Snapshot {
    bool paused = false;
    std::vector<Entry> reasons;  // in the order of PauseSource
    // When the current pause began; nullopt when not paused.
    std::optional<std::chrono::system_clock::time_point> since;
    // Whether the pause has taken effect: the channel closed (SetInEffect).
    bool in_effect = false;
  };
  Snapshot snapshot() const;

  // Blocks until paused() is not was, Close was called, or until passes;
  // returns paused().
  bool WaitChange(bool was, Clock::time_point until) const;
  // Ends every WaitChange at once, this one and all later ones (the stop).
  void Close();

  // Set by whoever carries the pause out: in effect once the node took the
  // pause whole (the channel closed), and no longer once it works again.
  // Each listener hears each change, on the thread that made it.
  void SetInEffect(bool in_effect);
  void OnEffect(std::function<void(bool in_effect)> listener);

 private:
  std::optional<PauseReason> InForceLocked() const;

  metrics::Metrics* const metrics_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::optional<PauseReason> reasons_[4];  // guarded by mu_, by PauseSource
  std::optional<std::chrono::system_clock::time_point> since_;  // guarded by mu_
  bool closed_ = false;                    // guarded by mu_
  bool in_effect_ = false;                 // guarded by mu_
  std::vector<std::function<void(bool)>> listeners_;  // guarded by mu_
};

}  // namespace talvoro::agent
