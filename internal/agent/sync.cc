/*
 * Lets threads wait for an end or a cancellation, and hands out job slots in arrival order. A
 * setter changes its flag under the mutex and then notifies; timed waits also look again after
 * kLookAgain. A slot given back with Release goes straight to the oldest queued work, so the
 * caller must run what it receives and release again.
 */
#include "internal/agent/sync.h"

#include <algorithm>
#include <iterator>

namespace talvoro::agent {

void Ending::Set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool Ending::WaitUntil(Clock::time_point until) const {
  std::unique_lock lock(mu_);
  while (!set_) {
    const auto now = Clock::now();
    if (now >= until) return false;
    // With 5 s left this waits 1 s and loops; with 0.3 s left, only 0.3 s.
    cv_.wait_until(lock, std::min(until, now + kLookAgain));
  }
  return true;
}

void Context::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
  stop_.request_stop();
}

bool Context::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return cancelled_; });
}

bool Context::Wait(const Ending& over) const {
  std::unique_lock lock(mu_);
  while (!cancelled_ && !over.IsSet()) cv_.wait_for(lock, kLookAgain);
  return cancelled_;
}

// A waiter holds mu_ from its check of over until it sleeps, so taking the mutex once keeps the
// notification from falling in between.
void Context::Wake() const {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

Semaphore::Semaphore(int64_t capacity)
    : capacity_(std::max<int64_t>(capacity, 1)), available_(capacity_) {}

Semaphore::Work Semaphore::Enqueue(Work work) {
  std::lock_guard lock(mu_);
  if (available_ > 0 && waiters_.empty()) {
    --available_;
    return work;
  }
  waiters_.push_back(std::move(work));
  return {};
}

Semaphore::Work Semaphore::Release() {
  std::lock_guard lock(mu_);
  if (waiters_.empty()) {
    // A release without an acquire would raise the capacity for good.
    if (available_ < capacity_) ++available_;
    return {};
  }
  // available_ stays unchanged: the slot changes holder without becoming free.
  Work next = std::move(waiters_.front());
  waiters_.pop_front();
  return next;
}

std::vector<Semaphore::Work> Semaphore::TakeQueued() {
  std::lock_guard lock(mu_);
  std::vector<Work> taken(std::make_move_iterator(waiters_.begin()),
                          std::make_move_iterator(waiters_.end()));
  waiters_.clear();
  // The queue held no slot, so nothing is freed either.
  return taken;
}

size_t Semaphore::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace talvoro::agent
