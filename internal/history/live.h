// The chats open right now, for the owner's page: how many, and the tokens
// they have relayed so far. Cheap on the relay's path: a token is one
// relaxed atomic addition.
#pragma once

#include <atomic>
#include <cstdint>

namespace talvoro::history {

class Live {
 public:
  struct Snapshot {
    int64_t chats = 0;
    int64_t chat_tokens = 0;
  };

  void ChatOpened() { chats_.fetch_add(1, std::memory_order_relaxed); }
  void ChatTokens(int64_t n) { tokens_.fetch_add(n, std::memory_order_relaxed); }
  // tokens: what this chat added with ChatTokens.
  void ChatClosed(int64_t tokens) {
    tokens_.fetch_sub(tokens, std::memory_order_relaxed);
    chats_.fetch_sub(1, std::memory_order_relaxed);
  }

  Snapshot Now() const {
    Snapshot s;
    s.chats = chats_.load(std::memory_order_relaxed);
    s.chat_tokens = tokens_.load(std::memory_order_relaxed);
    if (s.chats <= 0) s.chat_tokens = 0;  // between one chat's count and its tokens
    return s;
  }

 private:
  std::atomic<int64_t> chats_{0};
  std::atomic<int64_t> tokens_{0};
};

}  // namespace talvoro::history
