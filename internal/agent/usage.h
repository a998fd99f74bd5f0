// What the job runner, the chat proxy and the connection report of their
// ends to the node's recorder (Node::recorder), and the chat proxy its
// tokens to the record of the chats open now (Node::live). Each call is a few assignments when neither is
// set, and never waits on the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/node.h"
#include "internal/json/json.h"

namespace talvoro::agent {

// One grid job: its container's time and its end.
class JobUsage {
 public:
  JobUsage(Node& node, const std::string& id, const std::string& type)
      : node_(node), id_(id), type_(type) {}
  JobUsage(const JobUsage&) = delete;
  JobUsage& operator=(const JobUsage&) = delete;

  void Ran(std::chrono::steady_clock::duration d);
  // The final message went out: completed, or failed with its text (only
  // the first line is kept).
  void Ended(bool ok, std::string_view reason);
  // Replaces the reason of the next Ended: a worker's failure is told by its
  // exit status, not by what it wrote, which may carry the job's data.
  void ReasonIs(std::string reason) { reason_ = std::move(reason); }

 private:
  Node& node_;
  const std::string& id_;
  const std::string& type_;
  std::chrono::milliseconds ran_{0};
  std::optional<std::string> reason_;
  bool ended_ = false;
};

// One chat: each reply it sends is seen, the last one tells how it ended.
class ChatUsage {
 public:
  ChatUsage(Node& node, const json::Value& request);
  ~ChatUsage();
  ChatUsage(const ChatUsage&) = delete;
  ChatUsage& operator=(const ChatUsage&) = delete;

  void Saw(const json::Value& reply) noexcept;

 private:
  Node& node_;
  const bool on_;
  std::chrono::steady_clock::time_point began_;
  std::string request_id_;
  std::string model_;
  int64_t tokens_ = 0;
  bool ok_ = false;
  std::string reason_;
};

// A connection that had been dialled ended; why, as the log says it.
void ConnectionLost(Node& node, std::string_view reason);

}  // namespace talvoro::agent
