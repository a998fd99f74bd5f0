#include "internal/agent/node.h"

#include <utility>

namespace talvoro::agent {

Node::InFlight::InFlight(std::shared_ptr<Node> node, Kind kind)
    : node_(std::move(node)), kind_(kind) {
  std::lock_guard lock(node_->mu_);
  ++(kind_ == Kind::kJob ? node_->counts_.jobs : node_->counts_.chats);
}

Node::InFlight::~InFlight() {
  std::lock_guard lock(node_->mu_);
  --(kind_ == Kind::kJob ? node_->counts_.jobs : node_->counts_.chats);
  // Under the lock: a waiter cannot miss the change, and the node cannot go
  // before the notification is done.
  node_->idle_.notify_all();
}

bool Node::ClaimJob(const std::string& id) {
  std::lock_guard lock(mu_);
  return job_ids_.insert(id).second;
}

void Node::DropJob(const std::string& id) {
  std::lock_guard lock(mu_);
  job_ids_.erase(id);
}

Node::Counts Node::inFlight() const {
  std::lock_guard lock(mu_);
  return counts_;
}

bool Node::WaitIdle(std::chrono::steady_clock::time_point until) const {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, until, [&] { return counts_.jobs == 0 && counts_.chats == 0; });
}

void Node::Beat() {
  std::lock_guard lock(mu_);
  last_beat_ = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point Node::lastBeat() const {
  std::lock_guard lock(mu_);
  return last_beat_;
}

void Node::BeginStop() { stopping_.request_stop(); }

void Node::EndWork() {
  stopping_.request_stop();
  ending_.request_stop();
}

}  // namespace talvoro::agent
