// The node agent: one control connection to the API server, from the dial to
// its end, and the capability report sent in the greeting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/errors/error.h"
#include "internal/json/json.h"
#include "internal/version.h"
#include "internal/ws/websocket.h"

namespace talvoro::agent {

inline constexpr const char* kAgentVersion = kProjectVersion;
inline constexpr std::chrono::seconds kHeartbeatPeriod{10};

// A cancellation signal that can fire once. The start command passes one
// that never fires.
class Context {
 public:
  void Cancel();
  bool Cancelled() const;
  // Blocks until Cancel() has been called.
  void Wait() const;
  // Blocks until Cancel() has been called (true) or stop is requested
  // (false), so that a waiter for a signal that never fires can still be
  // released when what it guards is over.
  bool Wait(std::stop_token stop) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool cancelled_ = false;
};

// A counting semaphore of job slots whose waiters get free slots one at a
// time, strictly in the order in which they began to wait; a new arrival
// never takes a slot while anyone waits. A waiter is work queued with
// Enqueue, which holds no thread while it waits.
class Semaphore {
 public:
  // Work that holds a slot once it is handed out: whoever receives it from
  // Enqueue or Release must run it and then call Release.
  using Work = std::function<void()>;

  explicit Semaphore(int64_t capacity);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Returns work itself when a slot was free and nobody waited: it holds
  // the slot now. Otherwise queues it behind every earlier waiter and
  // returns empty work; a later Release hands it out.
  [[nodiscard]] Work Enqueue(Work work);
  // Gives a slot back. With waiters, the slot passes straight to the first:
  // its work is returned to the caller, who must run it. Returns empty work
  // otherwise.
  [[nodiscard]] Work Release();

  int64_t capacity() const { return capacity_; }
  // Waiters queued right now.
  size_t waiting() const;

 private:
  mutable std::mutex mu_;
  int64_t capacity_;
  int64_t available_;  // free slots; 0 whenever waiters_ is not empty
  std::deque<Work> waiters_;
};

// "http" -> "ws" (first occurrence only) and "/ws/nodes" appended.
std::string ChannelURL(const std::string& api_url);

// The agent of one connection. It is always owned by shared_ptr: every task
// it starts holds a reference, so the agent and its (closed) connection stay
// valid for as long as any of them runs.
class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // The work started for a pushed message, on a thread of its own.
  using Task = std::function<void(json::Value)>;

  static std::shared_ptr<Agent> New(std::shared_ptr<const config::Config> cfg);

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs one connection on the calling thread; returns the error that ended
  // it (every way out is an error). Each agent serves one call only.
  Status StartCtx(const std::shared_ptr<Context>& ctx);
  // Runs StartCtx with a signal that never fires.
  Status Start();

  // Writes one control message whole, holding the write lock for the whole
  // message so that messages of concurrent tasks never mix. No time-out: a
  // server that stops reading blocks the writer until the connection is
  // closed. After one failed write every later call fails at once.
  Status send(const json::Value& msg);

  const config::Config& cfg() const { return *cfg_; }
  Semaphore& sem() { return sem_; }

  // Test seams; call them before StartCtx. The first replaces the work
  // started for "job.assign" (the grid job's whole way, slot included: each
  // gets a thread at once) and "realtime.chat.request"; the second the
  // heartbeat period.
  void SetTasksForTest(Task grid_job, Task realtime_chat);
  void SetHeartbeatPeriodForTest(std::chrono::milliseconds period);

 private:
  explicit Agent(std::shared_ptr<const config::Config> cfg);

  void heartbeatLoop(std::stop_token stop);
  Status readLoop();
  // Starts task on a detached thread that keeps this agent alive; nobody
  // waits for it.
  Status startTask(Task Agent::*task, json::Value arg);

  // Grid jobs (grid_job.cc). assignGridJob takes a job from readLoop: it
  // waits for a job slot in the queue of sem_, holding no thread, and runs
  // on a thread once it holds one; runGridJob is the job's way from there to
  // its final message and clean-up, the slot excepted, which the thread gives
  // back after it (handing it to the next queued job, which the same thread
  // then runs).
  Status assignGridJob(json::Value job);
  Status startGridJobThread(Semaphore::Work work);
  void runGridJob(json::Value job);
  // Filled in by the realtime chat proxy.
  void proxyRealtime(json::Value msg);

  std::shared_ptr<const config::Config> cfg_;
  Semaphore sem_;
  std::mutex mu_;                     // held for the whole writing of one message
  std::shared_ptr<ws::Conn> conn_;    // set once, under mu_, before any other task starts
  std::optional<Error> write_error_;  // first failed write; guarded by mu_
  std::chrono::milliseconds heartbeat_period_{kHeartbeatPeriod};
  Task grid_job_task_;  // unset: assignGridJob
  Task realtime_chat_task_;
};

// The capability report sent in node.hello.
json::Value DetectCapabilities(const config::Config& cfg);

// Model ids to advertise; possibly empty, never absent.
std::vector<std::string> realtimeModels(const config::Config& cfg);
// The modes member: node.modes unchanged when models are advertised (null when
// never set), else node.modes without "realtime" entries ([] when empty).
json::Value advertisedModes(const config::Config& cfg,
                            const std::vector<std::string>& models);
// Asks realtime.baseUrl + "/models" for its model ids (4-second time-out).
Result<std::vector<std::string>> discoverModels(const config::Config& cfg);

}  // namespace talvoro::agent
