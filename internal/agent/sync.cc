// The agent's two small synchronisation primitives: the cancellation signal
// of a connection and the job slots.
#include <algorithm>

#include "internal/agent/agent.h"

namespace talvoro::agent {

void Context::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool Context::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return cancelled_; });
}

bool Context::Wait(std::stop_token stop) const {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, stop, [this] { return cancelled_; });
}

Semaphore::Semaphore(int64_t capacity)
    : capacity_(std::max<int64_t>(capacity, 1)), available_(capacity_) {}

void Semaphore::Acquire() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return available_ > 0; });
  --available_;
}

bool Semaphore::TryAcquire() {
  std::lock_guard lock(mu_);
  if (available_ == 0) return false;
  --available_;
  return true;
}

void Semaphore::Release() {
  {
    std::lock_guard lock(mu_);
    // A release without an acquire would raise the capacity for good.
    if (available_ < capacity_) ++available_;
  }
  cv_.notify_one();
}

}  // namespace talvoro::agent
