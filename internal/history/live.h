// The work the node does right now, for the owner's page: each running
// job with its type and start, and the open chats with the tokens they have
// relayed so far. Cheap on the relay's path: a token is one relaxed atomic
// addition.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace talvoro::history {

class Live {
 public:
  struct Job {
    std::string id;
    std::string type;
    std::chrono::steady_clock::time_point since;
  };
  struct Snapshot {
    std::vector<Job> jobs;  // oldest first
    int64_t chats = 0;
    int64_t chat_tokens = 0;
  };

  // A running job, from its container's start to its end.
  uint64_t AddJob(std::string id, std::string type);
  void DropJob(uint64_t key);

  void ChatOpened() { chats_.fetch_add(1, std::memory_order_relaxed); }
  void ChatTokens(int64_t n) { tokens_.fetch_add(n, std::memory_order_relaxed); }
  // tokens: what this chat added with ChatTokens.
  void ChatClosed(int64_t tokens) {
    tokens_.fetch_sub(tokens, std::memory_order_relaxed);
    chats_.fetch_sub(1, std::memory_order_relaxed);
  }

  Snapshot Now() const;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, Job> jobs_;  // guarded by mu_
  uint64_t next_ = 0;             // guarded by mu_
  std::atomic<int64_t> chats_{0};
  std::atomic<int64_t> tokens_{0};
};

}  // namespace talvoro::history
