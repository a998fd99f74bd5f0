#include "internal/agent/sync.h"

#include <algorithm>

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

// Each blocked thread waits on a condition variable of its own, which only
// the Release that hands it the slot notifies: a shared one with notify_one
// could wake any waiter, and a thread arriving between the release and the
// wake-up could take the slot first.
void Semaphore::Acquire() {
  std::unique_lock lock(mu_);
  if (available_ > 0 && waiters_.empty()) {
    --available_;
    return;
  }
  std::condition_variable wake;
  bool granted = false;
  waiters_.push_back(Waiter{{}, &wake, &granted});
  wake.wait(lock, [&] { return granted; });
}

bool Semaphore::TryAcquire() {
  std::lock_guard lock(mu_);
  if (available_ == 0 || !waiters_.empty()) return false;
  --available_;
  return true;
}

Semaphore::Work Semaphore::Enqueue(Work work) {
  std::lock_guard lock(mu_);
  if (available_ > 0 && waiters_.empty()) {
    --available_;
    return work;
  }
  waiters_.push_back(Waiter{std::move(work), nullptr, nullptr});
  return {};
}

Semaphore::Work Semaphore::Release() {
  std::lock_guard lock(mu_);
  if (waiters_.empty()) {
    // A release without an acquire would raise the capacity for good.
    if (available_ < capacity_) ++available_;
    return {};
  }
  Waiter next = std::move(waiters_.front());
  waiters_.pop_front();
  if (next.wake != nullptr) {
    // Notified under the lock: the waiter cannot return, and its condition
    // variable cannot go, before the lock is released.
    *next.granted = true;
    next.wake->notify_one();
    return {};
  }
  return std::move(next.work);
}

std::vector<Semaphore::Work> Semaphore::TakeQueued() {
  std::lock_guard lock(mu_);
  std::vector<Work> taken;
  std::deque<Waiter> kept;
  for (Waiter& w : waiters_) {
    if (w.wake != nullptr) {
      kept.push_back(std::move(w));
    } else {
      taken.push_back(std::move(w.work));
    }
  }
  waiters_ = std::move(kept);
  // Free slots stay 0 while blocked threads wait; with nobody left, the
  // queue held no slot, so nothing is freed either.
  return taken;
}

size_t Semaphore::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace talvoro::agent
