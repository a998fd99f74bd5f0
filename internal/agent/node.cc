#include "internal/agent/node.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "internal/platform/entry_name.h"
#include "internal/platform/platform.h"

namespace talvoro::agent {

Node::InFlight::InFlight(std::shared_ptr<Node> node, Kind kind)
    : node_(std::move(node)), kind_(kind) {
  std::lock_guard lock(node_->mu_);
  ++(kind_ == Kind::kJob ? node_->counts_.jobs : node_->counts_.chats);
  // Under the lock that WaitIdle takes after BeginStop: a stop that began
  // before this lock is seen here, one that began after it finds the count.
  stopping_ = node_->stopping();
  paused_ = node_->paused_;
}

Node::InFlight::~InFlight() {
  bool idle = false;
  {
    std::lock_guard lock(node_->mu_);
    --(kind_ == Kind::kJob ? node_->counts_.jobs : node_->counts_.chats);
    idle = node_->counts_.jobs == 0 && node_->counts_.chats == 0;
    if (idle) node_->idle_again_ = true;
    // Under the lock: a waiter cannot miss the change, and the node cannot
    // go before the notification is done.
    node_->idle_.notify_all();
  }
  if (idle) node_->RunOnIdle();
}

void Node::RunOnIdle() noexcept {
  if (!on_idle_) return;
  try {
    on_idle_();
  } catch (...) {
    // Called from a destructor: nothing gets through; the hook is only a
    // courtesy.
  }
}

bool Node::ClaimJob(const std::string& id, std::string type) {
  std::lock_guard lock(mu_);
  // By the entry the id names, not its bytes: on Windows "x" and "X" are
  // one directory. A handful of jobs at most: a look at each is cheap.
  for (const auto& [held, claim] : job_ids_) {
    if (platform::SameEntryName(held, id)) return false;
  }
  return job_ids_.try_emplace(id, Claim{std::move(type), std::chrono::steady_clock::now()}).second;
}

std::vector<Node::RunningJob> Node::runningJobs() const {
  std::lock_guard lock(mu_);
  std::vector<RunningJob> out;
  out.reserve(job_ids_.size());
  for (const auto& [id, claim] : job_ids_) out.push_back({id, claim.type, claim.since});
  return out;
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
  bool idle_again = false;
  {
    std::lock_guard lock(mu_);
    last_beat_ = std::chrono::steady_clock::now();
    if (idle_again_ && counts_.jobs == 0 && counts_.chats == 0) {
      idle_again_ = false;
      idle_again = true;
    }
  }
  if (idle_again) RunOnIdle();
}

void Node::WatchWrites(std::weak_ptr<const ws::Conn> conn) {
  std::lock_guard lock(mu_);
  watched_ = std::move(conn);
}

std::chrono::steady_clock::time_point Node::lastSignOfLife() const {
  std::shared_ptr<const ws::Conn> conn;
  std::chrono::steady_clock::time_point beat;
  {
    std::lock_guard lock(mu_);
    beat = last_beat_;
    conn = watched_.lock();
  }
  // Outside the lock: the last reference may go here, and with it the
  // connection.
  if (!conn) return beat;
  return std::max(beat, conn->LastWriteProgress());
}

Node::Node(bool with_metrics, std::function<void()> on_idle)
    : metrics_(with_metrics ? std::make_unique<metrics::Metrics>() : nullptr),
      on_idle_(std::move(on_idle)) {}

void Node::SetReady() {
  std::lock_guard lock(mu_);
  ready_ = Ready::kReady;
  ready_since_ = std::chrono::system_clock::now();
}

void Node::SetNotConnected() {
  std::lock_guard lock(mu_);
  // A rejection stays the reason until the next greeting is answered.
  if (ready_ == Ready::kReady) {
    ready_ = Ready::kNotConnected;
    ready_since_ = std::chrono::system_clock::now();
  }
}

void Node::SetRejected(const std::string& reason) {
  // One short line of printable ASCII, whatever the server sent.
  std::string line;
  for (char c : reason) {
    if (line.size() == 200) break;
    line.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  }
  std::lock_guard lock(mu_);
  ready_ = Ready::kRejected;
  ready_since_ = std::chrono::system_clock::now();
  rejected_reason_ = std::move(line);
}

Node::Readiness Node::readiness() const {
  std::lock_guard lock(mu_);
  return {ready_ == Ready::kReady, ready_since_,
          ready_ == Ready::kRejected ? rejected_reason_ : std::string()};
}

std::optional<std::string> Node::NotReadyReason() const {
  if (stopping()) return "stopping";
  std::lock_guard lock(mu_);
  if (ready_ == Ready::kReady) return std::nullopt;
  if (ready_ == Ready::kRejected) return "rejected: " + rejected_reason_;
  const std::time_t t = std::chrono::system_clock::to_time_t(ready_since_);
  char buf[32] = "";
  if (const auto tm = platform::UTCTime(t)) std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &*tm);
  return std::string("not connected since ") + buf;
}

void Node::BeginPause() {
  std::lock_guard lock(mu_);
  paused_ = true;
}

void Node::EndPause() {
  std::lock_guard lock(mu_);
  paused_ = false;
  // Only a pause that ended work needs a fresh token: work that ran
  // through a pause resumed within its grace keeps its token, and the next
  // pause still reaches it.
  if (pause_ending_.stop_requested()) pause_ending_ = std::stop_source();
}

void Node::EndPausedWork() {
  std::stop_source ending;
  {
    std::lock_guard lock(mu_);
    ending = pause_ending_;
  }
  // Outside the lock: the work's callbacks run here, and end processes.
  ending.request_stop();
}

std::stop_token Node::pauseEndingToken() const {
  std::lock_guard lock(mu_);
  return pause_ending_.get_token();
}

bool Node::paused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

void Node::BeginStop() { stopping_.request_stop(); }

void Node::EndWork() {
  stopping_.request_stop();
  ending_.request_stop();
}

}  // namespace talvoro::agent
