/*
 * Replaces the record in force as a whole under one mutex, while a second serialises entire
 * reloads, so readers never wait for a listener to finish.
 */
#include "internal/config/live.h"

#include <utility>

namespace talvoro::config {

std::shared_ptr<const Config> Live::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::shared_ptr<const Config> Live::Apply(const Config& reloaded) {
  std::lock_guard applying(applying_);
  std::vector<std::function<void(const Config&)>> listeners;
  std::shared_ptr<const Config> now;
  {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<Config>(*current_);
    next->Owner = reloaded.Owner;
    current_ = next;
    now = std::move(next);
    listeners = listeners_;
  }
  // mu_ is released by now, so a listener may call Current or OnReload without deadlock.
  for (const auto& listener : listeners) listener(*now);
  return now;
}

void Live::OnReload(std::function<void(const Config&)> listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

}  // namespace talvoro::config
