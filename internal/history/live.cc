#include "internal/history/live.h"

#include <utility>

namespace talvoro::history {

uint64_t Live::AddJob(std::string id, std::string type) {
  std::lock_guard lock(mu_);
  const uint64_t key = next_++;
  jobs_.emplace(key, Job{std::move(id), std::move(type), std::chrono::steady_clock::now()});
  return key;
}

void Live::DropJob(uint64_t key) {
  std::lock_guard lock(mu_);
  jobs_.erase(key);
}

Live::Snapshot Live::Now() const {
  Snapshot s;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, job] : jobs_) s.jobs.push_back(job);
  }
  s.chats = chats_.load(std::memory_order_relaxed);
  s.chat_tokens = tokens_.load(std::memory_order_relaxed);
  if (s.chats <= 0) s.chat_tokens = 0;  // between one chat's count and its tokens
  return s;
}

}  // namespace talvoro::history
