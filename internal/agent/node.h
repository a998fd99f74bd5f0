// What belongs to the node process rather than to one control connection:
// work outlives the connection it came on, so the running jobs' ids, the
// count of work in flight and the stop are kept here, made once by the start
// command and shared by every connection's agent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

namespace talvoro::agent {

class Node {
 public:
  enum class Kind { kJob, kChat };

  // Counts one piece of work in flight for as long as it lives: a grid job
  // from its assignment (waiting for a slot or running) to its final
  // message, a chat from its request to its final reply.
  class InFlight {
   public:
    InFlight(std::shared_ptr<Node> node, Kind kind);
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    std::shared_ptr<Node> node_;
    Kind kind_;
  };

  struct Counts {
    int64_t jobs = 0;
    int64_t chats = 0;
  };

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Job ids whose job directory is in use, by the jobs of any connection: a
  // second job of the same id would share the directory, remove it under the
  // first, and at a deadline remove the first one's container too.
  bool ClaimJob(const std::string& id);
  void DropJob(const std::string& id);

  Counts inFlight() const;
  // Blocks until no work is in flight (true) or until passes (false).
  bool WaitIdle(std::chrono::steady_clock::time_point until) const;

  // The last sign of life of the node's loops (a heartbeat tick, a turn of
  // the start command's loop), for a watchdog that tells a wedged node.
  void Beat();
  std::chrono::steady_clock::time_point lastBeat() const;

  // The stop comes in two steps. After BeginStop the node takes no new work;
  // what runs goes on. After EndWork (the grace period is over) what still
  // runs ends as soon as it can. Each step happens once; EndWork implies
  // BeginStop.
  void BeginStop();
  void EndWork();
  bool stopping() const { return stopping_.stop_requested(); }
  bool ending() const { return ending_.stop_requested(); }
  std::stop_token stoppingToken() const { return stopping_.get_token(); }
  std::stop_token endingToken() const { return ending_.get_token(); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  std::set<std::string> job_ids_;  // guarded by mu_
  Counts counts_;                  // guarded by mu_
  std::chrono::steady_clock::time_point last_beat_ = std::chrono::steady_clock::now();  // mu_
  std::stop_source stopping_;
  std::stop_source ending_;
};

}  // namespace talvoro::agent
