/*
 * Keeps one optional reason per source and works out from these, on each call, whether the node is
 * paused and why, so no separate flag can disagree with them. SetPauseReason compares the reason
 * in force before and after its change, and from that logs, stamps the start, feeds the metrics
 * and wakes the threads in WaitChange. Whether the pause is in effect is a flag of its own, which
 * SetInEffect changes and passes on to the listeners.
 */
#include "internal/agent/pause.h"

#include <utility>

#include "internal/log/log.h"

namespace talvoro::agent {

std::string_view PauseSourceName(PauseSource source) {
  switch (source) {
    case PauseSource::kOwner: return "owner";
    case PauseSource::kSchedule: return "schedule";
    case PauseSource::kGpu: return "gpu";
    case PauseSource::kBackOff: return "backOff";
  }
  return "unknown";
}

void PauseState::SetPauseReason(PauseSource source, std::optional<PauseReason> reason) {
  const auto index = static_cast<size_t>(source);
  // A source value beyond the array is ignored instead of writing past its end.
  if (index >= std::size(reasons_)) return;
  std::lock_guard lock(mu_);
  const std::optional<PauseReason> before = InForceLocked();
  reasons_[index] = std::move(reason);
  const std::optional<PauseReason> after = InForceLocked();
  const bool was = before.has_value();
  const bool is = after.has_value();
  // Under the lock, so that the lines come in the order of the changes.
  if (is && (!was || before->line != after->line)) {
    logging::Print(after->line);
  } else if (was && !is) {
    logging::Print("resumed");
  }
  // One reason replacing another continues the same pause: since_ keeps its first time and no
  // waiter is woken.
  if (is != was) {
    since_ = is ? std::optional(std::chrono::system_clock::now()) : std::nullopt;
    if (metrics_) metrics_->pause.Set(is, Clock::now());
    changed_.notify_all();
  }
}

std::optional<PauseReason> PauseState::InForceLocked() const {
  // The index is the PauseSource value, so the owner at 0 wins; with the schedule (1) and the GPU
  // (2) set, the schedule's is returned.
  for (const auto& reason : reasons_) {
    if (reason) return reason;
  }
  return std::nullopt;
}

bool PauseState::paused() const {
  std::lock_guard lock(mu_);
  return InForceLocked().has_value();
}

std::optional<PauseReason> PauseState::InForce() const {
  std::lock_guard lock(mu_);
  return InForceLocked();
}

PauseState::Snapshot PauseState::snapshot() const {
  std::lock_guard lock(mu_);
  Snapshot out;
  for (size_t i = 0; i < std::size(reasons_); ++i) {
    if (reasons_[i]) out.reasons.push_back({static_cast<PauseSource>(i), *reasons_[i]});
  }
  out.paused = !out.reasons.empty();
  out.since = since_;
  out.in_effect = in_effect_;
  return out;
}

bool PauseState::WaitChange(bool was, Clock::time_point until) const {
  std::unique_lock lock(mu_);
  // Compared with the caller's was, so a change made before the call ends the wait at once.
  const auto done = [&] { return InForceLocked().has_value() != was || closed_; };
  // No deadline at all is a plain wait: a far one can overflow the clock.
  if (until == Clock::time_point::max()) {
    changed_.wait(lock, done);
  } else {
    changed_.wait_until(lock, until, done);
  }
  return InForceLocked().has_value();
}

void PauseState::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

void PauseState::SetInEffect(bool in_effect) {
  std::vector<std::function<void(bool)>> listeners;
  {
    std::lock_guard lock(mu_);
    if (in_effect_ == in_effect) return;
    in_effect_ = in_effect;
    // Copied so that the listeners run without mu_ held and may call back into this object.
    listeners = listeners_;
  }
  for (const auto& listener : listeners) listener(in_effect);
}

void PauseState::OnEffect(std::function<void(bool)> listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

}  // namespace talvoro::agent
