// What belongs to the node process rather than to one control connection:
// work outlives the connection it came on, so the running jobs' ids, the
// count of work in flight and the stop are kept here, made once by the start
// command and shared by every connection's agent. With the status endpoint
// on, it also holds the node's metrics and what readiness reports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/history/event.h"
#include "internal/history/live.h"
#include "internal/metrics/metrics.h"
#include "internal/ws/websocket.h"

namespace talvoro::agent {

class Node {
 public:
  enum class Kind { kJob, kChat };

  // Counts one piece of work in flight for as long as it lives: a grid job
  // from its assignment (waiting for a slot or running) to its final
  // message, a chat from its request to its final reply, and work refused
  // at the stop until its refusal is sent.
  class InFlight {
   public:
    InFlight(std::shared_ptr<Node> node, Kind kind);
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    // Whether the node was stopping when this record was made, looked at in
    // the same step: either the stop finds this record and waits for it
    // (the work's final message goes out before the channel closes), or
    // this record saw the stop.
    bool stopping() const { return stopping_; }
    // Likewise for the pause: the pause's wait for idle finds this record,
    // or this record saw the pause.
    bool paused() const { return paused_; }

   private:
    std::shared_ptr<Node> node_;
    Kind kind_;
    bool stopping_ = false;
    bool paused_ = false;
  };

  struct Counts {
    int64_t jobs = 0;
    int64_t chats = 0;
  };

  Node() = default;
  // with_metrics: the node counts its work for the status endpoint.
  // on_idle, when given, runs each time the last piece of work in flight
  // ends (no job and no chat left), on that work's thread once its final
  // message is out, outside the node's lock: the moment to give back what
  // the burst of work took. It runs once more at the next Beat that finds
  // the node still idle, for what the ending threads gave up after it.
  explicit Node(bool with_metrics, std::function<void()> on_idle = {});
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Job ids whose job directory is in use, by the jobs of any connection: a
  // second job of the same id would share the directory, remove it under the
  // first, and at a deadline remove the first one's container too. Ids that
  // name the same entry as the system compares names (on Windows: equal but
  // for case) count as the same id. The type is kept for the status answers.
  bool ClaimJob(const std::string& id, std::string type = {});
  void DropJob(const std::string& id);
  struct RunningJob {
    std::string id;
    std::string type;
    std::chrono::steady_clock::time_point since;  // the claim
  };
  // The claimed jobs, in the order of their ids.
  std::vector<RunningJob> runningJobs() const;

  Counts inFlight() const;
  // Blocks until no work is in flight (true) or until passes (false).
  bool WaitIdle(std::chrono::steady_clock::time_point until) const;

  // A sign of life of one of the node's loops (a heartbeat tick, a turn of
  // the start command's loop), for a watchdog that tells a wedged node.
  // Runs on_idle when work ended since its last run and none is in flight.
  void Beat();
  // The control connection whose writes count as signs of life too: the
  // heartbeat sends after its beat, and waits behind whatever message is
  // being written, which over a slow link (a large job result) may take
  // minutes. While that message's bytes keep leaving, the loops are working;
  // when none leave (a deadlocked writer, a peer that stopped reading), the
  // silence grows. Set by each connection once dialled; only the newest is
  // watched, and it is not kept alive for this.
  void WatchWrites(std::weak_ptr<const ws::Conn> conn);
  // The latest sign of life: a beat, or bytes of a control message leaving
  // on the watched connection.
  std::chrono::steady_clock::time_point lastSignOfLife() const;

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

  // The pause, unlike the stop, ends again. From BeginPause on, the node
  // takes no new work until EndPause: what runs goes on, and a job waiting
  // for a slot is refused when it gets one.
  void BeginPause();
  void EndPause();
  bool paused() const;
  // The pause's own end of work, which the stop's tokens cannot be (they
  // are final): EndPausedWork, once the pause's grace is over, ends what
  // still runs as EndWork would; EndPause gives the work after the pause a
  // fresh token. Work takes the token in force when it starts.
  void EndPausedWork();
  std::stop_token pauseEndingToken() const;

  // The node's metrics; null when nobody reads them, and then nothing is
  // counted.
  metrics::Metrics* metrics() const { return metrics_.get(); }

  // Where the ends of work, the lost connections and the pauses are
  // reported (the usage history), and the record of the work running now
  // (the owner's page); either may be null, and then nothing is kept. Set
  // once, before the first connection.
  void SetUsage(std::shared_ptr<history::Recorder> recorder, std::shared_ptr<history::Live> live) {
    recorder_ = std::move(recorder);
    live_ = std::move(live);
  }
  history::Recorder* recorder() const { return recorder_.get(); }
  history::Live* live() const { return live_.get(); }

  // Readiness: ready once a greeting was answered with hello.ok, until that
  // connection ends. The time and reason of the last change are kept for
  // the answer of a node that is not ready.
  void SetReady();
  void SetNotConnected();
  void SetRejected(const std::string& reason);
  // nullopt when ready; else one line saying why not.
  std::optional<std::string> NotReadyReason() const;
  // The state behind it, for the status answers: whether a greeting was
  // answered and that connection lasts, since when, and the last
  // rejection's reason (empty when the last greeting was not rejected).
  struct Readiness {
    bool connected = false;
    std::chrono::system_clock::time_point since;
    std::string rejected;
  };
  Readiness readiness() const;

 private:
  void RunOnIdle() noexcept;

  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  struct Claim {
    std::string type;
    std::chrono::steady_clock::time_point since;
  };
  std::map<std::string, Claim> job_ids_;  // guarded by mu_
  Counts counts_;                  // guarded by mu_
  bool idle_again_ = false;        // mu_: on_idle due at the next Beat
  std::chrono::steady_clock::time_point last_beat_ = std::chrono::steady_clock::now();  // mu_
  std::weak_ptr<const ws::Conn> watched_;  // guarded by mu_
  std::stop_source stopping_;
  std::stop_source ending_;
  bool paused_ = false;  // guarded by mu_
  std::stop_source pause_ending_;  // guarded by mu_; renewed by EndPause
  const std::unique_ptr<metrics::Metrics> metrics_;
  const std::function<void()> on_idle_;
  std::shared_ptr<history::Recorder> recorder_;
  std::shared_ptr<history::Live> live_;
  enum class Ready { kNotConnected, kReady, kRejected };
  Ready ready_ = Ready::kNotConnected;  // guarded by mu_
  std::chrono::system_clock::time_point ready_since_ = std::chrono::system_clock::now();  // mu_
  std::string rejected_reason_;  // guarded by mu_
};

}  // namespace talvoro::agent
