// The node agent: one control connection to the API server, from the dial to
// its end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/agent/node.h"
#include "internal/agent/sync.h"
#include "internal/config/config.h"
#include "internal/errors/error.h"
#include "internal/json/json.h"
#include "internal/version.h"
#include "internal/ws/websocket.h"

namespace talvoro::agent {

// The greeting's agentVersion: project(VERSION), as everywhere else.
inline constexpr const char* kAgentVersion = kProjectVersion;
inline constexpr std::chrono::seconds kHeartbeatPeriod{10};

// "http" -> "ws" (first occurrence only) and "/ws/nodes" appended.
std::string ChannelURL(const std::string& api_url);

// The texts of work refused or cut short by the node's stop.
inline constexpr const char* kRefusedStopping = "node is stopping";
inline constexpr const char* kJobEndedByStop = "node stopped before the job finished";
inline constexpr const char* kChatEndedByStop = "node stopped before the answer finished";
// The texts of work refused while the node is paused, or cut short once
// the pause's grace is over.
inline constexpr const char* kRefusedPaused = "node is paused";
inline constexpr const char* kJobEndedByPause = "node paused before the job finished";
inline constexpr const char* kChatEndedByPause = "node paused before the answer finished";

class Agent;

// The work started for a pushed message, on a thread of its own, given the
// agent whose connection it came on (to send its replies).
using AgentHandler = std::function<void(Agent&, json::Value)>;

struct AgentOptions {
  // The work for "job.assign" and "realtime.chat.request". Unset: the grid
  // job runner (which waits for a job slot) and the realtime chat proxy. A
  // handler set here gets a thread at once for each message.
  AgentHandler grid_job;
  AgentHandler realtime_chat;
  std::chrono::milliseconds heartbeat_period = kHeartbeatPeriod;
};

// The agent of one connection. It is always owned by shared_ptr: every task
// it starts holds a reference, so the agent and its (closed) connection stay
// valid for as long as any of them runs.
class Agent : public std::enable_shared_from_this<Agent> {
 public:
  using Handler = AgentHandler;
  using Options = AgentOptions;

  // node is what the agent shares with every other connection of the
  // process; without one the agent gets a node of its own.
  static std::shared_ptr<Agent> New(std::shared_ptr<const config::Config> cfg,
                                    std::shared_ptr<Node> node = nullptr, Options options = {});
  ~Agent();

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs one connection on the calling thread; returns the error that ended
  // it (every way out is an error). Each agent serves one call only. When
  // ctx is cancelled the connection is closed: with a close frame "going
  // away" (1001) once the node is stopping, else at once without one; a
  // dial still in progress is given up ("dial: ...: cancelled").
  Status StartCtx(const std::shared_ptr<Context>& ctx);
  // Runs StartCtx with a signal that never fires.
  Status Start();

  // Writes one control message whole, holding the write lock for the whole
  // message so that messages of concurrent tasks never mix. No time-out: a
  // server that stops reading blocks the writer until the connection is
  // closed. After one failed write every later call fails at once.
  //
  // Concurrent senders combine: while one of them writes, the others queue
  // their encoded messages; the next to write takes every queued message,
  // in queue order, and writes them together (one system call for up to
  // 64 KiB of frames), each whole. Each caller returns once its own message
  // has been written or has failed. A message sent while nobody writes goes
  // out at once.
  Status send(const json::Value& msg);

  // Like send for several messages of one caller, each already encoded as
  // Encode gives it, written together and in order.
  Status sendEncoded(std::span<const std::string> messages);
  // The same for a caller that does not need to see its messages written
  // (the chat relay's replies): while another sender writes, has written
  // fewer than kWriterRounds batches and fewer than
  // kQueuedBytesWithoutWaiting bytes wait, the messages are left in the
  // queue for that writer and the call returns at once, without a
  // thread switch; otherwise it writes or waits as sendEncoded does. Takes
  // the messages out of messages. Fails at once after a failed write; a
  // failure of the write that carries left messages is not reported.
  Status post(std::vector<std::string>& messages);
  // A message as send writes it: compact JSON and a line feed.
  static std::string Encode(const json::Value& msg);

  // How many bytes of left messages (post) may wait in the queue before a
  // sender has to wait for the writing: memory stays bounded when the
  // server stops reading.
  static constexpr std::size_t kQueuedBytesWithoutWaiting = 256 * 1024;

  const config::Config& cfg() const { return *cfg_; }
  Semaphore& sem() { return sem_; }
  Node& node() { return *node_; }

 private:
  Agent(std::shared_ptr<const config::Config> cfg, std::shared_ptr<Node> node, Options options);

  // StartCtx's connection, from the dial on; StartCtx counts how it ended.
  Status runConnection(const std::shared_ptr<Context>& ctx);
  void heartbeatLoop(const Ending& ending);
  Status readLoop();
  // Starts handler on a detached thread that keeps this agent alive and
  // counts as work in flight of kind; nobody waits for it.
  Status startTask(const Handler& handler, Node::Kind kind, json::Value arg);
  // The answers to work pushed while the node is stopping.
  // Answers work refused at the stop (stopping) or while paused.
  Status refuseJob(const json::Value& job, bool stopping);
  Status refuseChat(const json::Value& request, bool stopping);
  // Fails the jobs still waiting for a slot once the node is stopping.
  void failQueuedJobs();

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
  // The relay's replies made from pieces that arrived together, on any of
  // the streams, go out in one post once all those pieces are handled
  // (httpc::AfterPieces), or at once past kRelayedBytes.
  void holdRelayed(std::vector<std::string>& replies);
  void postRelayed();
  static constexpr std::size_t kRelayedBytes = 64 * 1024;

  // Messages in the queue: of a caller of sendEncoded waiting for them to
  // be written, or left there by post (owned, and deleted by the writer).
  struct Waiter {
    std::span<const std::string> messages;
    std::vector<std::string> owned;  // left messages; messages points here
    bool left = false;               // nobody waits: the writer deletes it
    Status result;
    bool done = false;  // result is set; guarded by queue_mu_
    bool lead = false;  // handed the writing over; guarded by queue_mu_
    std::condition_variable wake;
  };
  // Queues me (or, when it is null, messages left there) and writes the
  // queue, or waits until another sender has written me.
  Status enqueue(std::span<const std::string> messages, std::vector<std::string>* leave);
  // Writes the messages of every entry in batch with mu_ held and sets
  // each entry's result.
  void writeBatch(const std::vector<Waiter*>& batch);

  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<Node> node_;
  Options options_;
  Semaphore sem_;
  std::mutex mu_;                     // held for the whole writing of one message
  std::shared_ptr<ws::Conn> conn_;    // set once, under mu_, before any other task starts
  std::optional<Error> write_error_;  // first failed write; guarded by mu_
  std::mutex queue_mu_;
  std::deque<Waiter*> queue_;  // messages waiting to be written, in order; guarded by queue_mu_
  bool writing_ = false;       // a sender is writing for the queue; guarded by queue_mu_
  std::size_t left_bytes_ = 0;  // of left messages in queue_; guarded by queue_mu_
  bool write_failed_ = false;   // a write has failed (write_error_ is set); guarded by queue_mu_
  // The batches a writer writes before it hands the writing to a waiting
  // sender, and the one the current writer is at; guarded by queue_mu_.
  static constexpr int kWriterRounds = 4;
  int write_round_ = 0;
  // Held for a post of the relayed replies, their taking included, so that
  // two posts cannot overtake each other.
  std::mutex relayed_mu_;
  std::vector<std::string> relayed_;  // guarded by relayed_mu_
  std::size_t relayed_bytes_ = 0;     // guarded by relayed_mu_
  // Last: registered once everything it uses exists, and gone first.
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace talvoro::agent
