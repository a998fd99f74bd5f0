// One control connection: dial, greeting, heartbeat, and the reading of the
// server's messages, which hands pushed work to tasks of their own.
#include "internal/agent/agent.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <memory>
#include <utility>
#include <vector>

#include "internal/agent/capabilities.h"
#include "internal/agent/grid_job.h"
#include "internal/agent/ticker.h"
#include "internal/agent/usage.h"
#include "internal/log/log.h"
#include "internal/platform/platform.h"

namespace talvoro::agent {
namespace {

// What a connection ended by hello.rejected returns begins with this.
constexpr const char* kRejectedPrefix = "hello rejected: ";
// How long the close at the node's stop waits for a message being written.
constexpr std::chrono::seconds kCloseLockWait{2};

// Starts a joinable thread; thread creation is the one step here that can
// throw (the process ran out of threads), and that must become an error.
template <typename F>
Result<std::thread> startThread(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    return Fail(Error(std::string("start thread: ") + e.what()));
  }
}

// The threads that serve one connection until its end (the shutdown
// watcher, the heartbeat), told of the end and joined when this goes out of
// scope, by every way out of the connection.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {}
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  ~ConnectionThreads() {
    ending_.Set();
    if (ctx_) ctx_->Wake();  // the watcher waits on the context
    for (std::thread* t : {&watcher, &heartbeat}) {
      if (t->joinable()) t->join();
    }
  }

  const Ending& ending() const { return ending_; }
  std::thread watcher;
  std::thread heartbeat;

 private:
  std::shared_ptr<Context> ctx_;
  Ending ending_;
};

// Closes the connection without a close frame and without the write lock
// when it goes out of scope, so that every way out of StartCtx closes it.
class CloseOnExit {
 public:
  explicit CloseOnExit(std::shared_ptr<ws::Conn> conn) : conn_(std::move(conn)) {}
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;
  ~CloseOnExit() { conn_->Close(); }

 private:
  std::shared_ptr<ws::Conn> conn_;
};

}  // namespace

std::string ChannelURL(const std::string& api_url) {
  std::string url = api_url;
  if (auto at = url.find("http"); at != std::string::npos) url.replace(at, 4, "ws");
  return url + "/ws/nodes";
}

std::shared_ptr<Agent> Agent::New(std::shared_ptr<const config::Config> cfg,
                                  std::shared_ptr<Node> node, Options options) {
  if (!node) node = std::make_shared<Node>();
  return std::shared_ptr<Agent>(new Agent(std::move(cfg), std::move(node), std::move(options)));
}

Agent::Agent(std::shared_ptr<const config::Config> cfg, std::shared_ptr<Node> node,
             Options options)
    : cfg_(std::move(cfg)),
      node_(std::move(node)),
      options_(std::move(options)),
      sem_(jobSlots(cfg_->Node, platform::UsableCPUs())) {
  if (!options_.realtime_chat) {
    options_.realtime_chat = [](Agent& agent, json::Value msg) {
      agent.proxyRealtime(std::move(msg));
    };
  }
  on_stop_.emplace(node_->stoppingToken(), std::function<void()>([this] { failQueuedJobs(); }));
}

Agent::~Agent() {
  // Every writer drains the queue before it leaves; nothing should be left.
  for (Waiter* w : queue_) {
    if (w->left) delete w;
  }
}

Status Agent::Start() { return StartCtx(std::make_shared<Context>()); }

Status Agent::StartCtx(const std::shared_ptr<Context>& ctx) {
  Status ended = runConnection(ctx);
  bool dialed = false;
  {
    std::lock_guard lock(mu_);
    dialed = conn_ != nullptr;
  }
  node_->SetNotConnected();
  // The end of a connection the node had, unless the stop or the pause
  // ended it.
  if (dialed && !ended && !node_->stopping() && !node_->paused()) {
    ConnectionLost(*node_, ended.error().message());
  }
  if (metrics::Metrics* m = node_->metrics()) {
    m->connected.Set(0);
    m->connection_attempts.Inc(dialed ? metrics::Attempt::kConnected
                                      : metrics::Attempt::kDialFailed);
    if (dialed) {
      const std::string text = ended ? std::string() : ended.error().message();
      metrics::Loss cause = metrics::Loss::kError;
      if (node_->stopping()) {
        cause = metrics::Loss::kStopping;
      } else if (text.rfind(kRejectedPrefix, 0) == 0) {
        cause = metrics::Loss::kRejected;
      } else if (text.rfind("websocket: close ", 0) == 0) {
        cause = metrics::Loss::kClosedByServer;
      }
      m->connection_losses.Inc(cause);
    }
  }
  return ended;
}

Status Agent::runConnection(const std::shared_ptr<Context>& ctx) {
  // Step 1: dial. The cancellation ends it at whatever step it is: once the
  // node has stopped, the connection it would give is not wanted.
  auto dialed = ws::Dial(ChannelURL(cfg_->Node.APIURL), ws::kDialTimeout,
                         ctx ? ctx->Token() : std::stop_token());
  if (!dialed) return Fail(Error::Wrap("dial", std::move(dialed.error())));
  {
    std::lock_guard lock(mu_);
    conn_ = *dialed;
  }
  node_->WatchWrites(*dialed);

  // Locals are destroyed in reverse order: the connection is closed first,
  // which fails every read and write in progress and so releases mu_, and
  // only then are the watcher and the heartbeat told of the end and joined.
  // The threads started for pushed work are never waited for.
  ConnectionThreads threads(ctx);
  CloseOnExit close_conn(*dialed);
  const Ending& ending = threads.ending();

  // Step 2: the shutdown watcher. It also ends when the connection is over,
  // so a signal that never fires leaves no thread behind per connection.
  if (ctx) {
    auto started = startThread([this, ctx, &ending] {
      if (!ctx->Wait(ending)) return;
      if (!node_->stopping() && !node_->paused()) {
        // Under the write lock, so that no control message is cut off.
        std::lock_guard lock(mu_);
        conn_->Close();
        return;
      }
      // The node's stop or pause: a close frame between two whole messages. A writer
      // that a silent server blocks for good holds the lock; the connection
      // is then closed without the frame, which releases that writer too.
      const auto until = Clock::now() + kCloseLockWait;
      while (!mu_.try_lock()) {
        if (Clock::now() >= until || ending.IsSet()) {
          conn_->Close();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::lock_guard lock(mu_, std::adopt_lock);
      conn_->CloseWithCode(1001);  // going away
    });
    if (!started) return Fail(std::move(started.error()));
    threads.watcher = std::move(*started);
  }

  // Step 3: the greeting. Building the report may take a few seconds
  // (model discovery); the connection stays open and silent meanwhile.
  const json::Value hello = {
      {"agentVersion", kAgentVersion},
      {"capabilities", DetectCapabilities(*cfg_, node_->metrics())},
      {"nodeId", cfg_->Node.NodeID},
      {"nodeKey", cfg_->Node.NodeKey},
      {"type", "node.hello"},
  };
  if (auto sent = send(hello); !sent) return sent;

  // Step 4: the heartbeat, from the greeting on.
  auto started = startThread([this, &ending] { heartbeatLoop(ending); });
  if (!started) return Fail(std::move(started.error()));
  threads.heartbeat = std::move(*started);

  logging::Print("connected as node " + cfg_->Node.NodeID);

  // Step 5: read until the connection fails or the server rejects us.
  return readLoop();
}

std::string Agent::Encode(const json::Value& msg) {
  std::string data = json::Write(msg);
  data.push_back('\n');
  return data;
}

Status Agent::send(const json::Value& msg) {
  const std::string data = Encode(msg);
  return sendEncoded({&data, 1});
}

Status Agent::sendEncoded(std::span<const std::string> messages) {
  return enqueue(messages, nullptr);
}

Status Agent::post(std::vector<std::string>& messages) {
  Status st = enqueue(messages, &messages);
  messages.clear();
  return st;
}

Status Agent::enqueue(std::span<const std::string> messages, std::vector<std::string>* leave) {
  Waiter me;
  me.messages = messages;
  {
    std::unique_lock lock(queue_mu_);
    if (leave != nullptr && write_failed_) {
      leave->clear();
      return Fail("control connection write failed earlier");
    }
    // Messages are left only with a writer that has not yet written its
    // rounds: once it has, the poster queues as a waiter, which the writer
    // hands the writing to, so that a steady stream of left messages cannot
    // keep one sender (the heartbeat, a job's final message) writing for
    // others for good.
    if (writing_ && leave != nullptr && left_bytes_ < kQueuedBytesWithoutWaiting &&
        write_round_ < kWriterRounds) {
      auto left = std::make_unique<Waiter>();
      left->owned = std::move(*leave);
      leave->clear();
      left->messages = left->owned;
      left->left = true;
      for (const std::string& m : left->owned) left_bytes_ += m.size();
      queue_.push_back(left.release());
      return {};
    }
    queue_.push_back(&me);
    if (writing_) {
      // Each waiter has its own condition variable: a batch written wakes
      // exactly the senders it carried.
      me.wake.wait(lock, [&] { return me.done || me.lead; });
      if (me.done) return me.result;
    }
    writing_ = true;
  }
  // This sender writes for the queue: its own messages first, with whatever
  // queued before them, then what queued meanwhile. After kWriterRounds batches it
  // hands the writing to the oldest sender that waits, so that no caller is
  // held writing for others for long; messages that were only left there
  // it writes itself, as nobody else would.
  for (int round = 1;; ++round) {
    std::vector<Waiter*> batch;
    {
      std::lock_guard lock(queue_mu_);
      batch.assign(queue_.begin(), queue_.end());
      queue_.clear();
      left_bytes_ = 0;
      write_round_ = round;
    }
    writeBatch(batch);
    std::lock_guard lock(queue_mu_);
    for (Waiter* w : batch) {
      if (w == &me) continue;
      if (w->left) {
        delete w;
        continue;
      }
      w->done = true;
      w->wake.notify_one();  // under the lock: the waiter is gone once it sees done
    }
    if (queue_.empty()) {
      writing_ = false;
      break;
    }
    if (round >= kWriterRounds) {
      auto next = std::find_if(queue_.begin(), queue_.end(), [](Waiter* w) { return !w->left; });
      if (next != queue_.end()) {
        (*next)->lead = true;
        (*next)->wake.notify_one();
        break;
      }
    }
  }
  return me.result;
}

void Agent::writeBatch(const std::vector<Waiter*>& batch) {
  std::vector<std::string_view> views;
  for (const Waiter* w : batch) views.insert(views.end(), w->messages.begin(), w->messages.end());
  Status st;
  std::size_t written = 0;
  {
    std::lock_guard lock(mu_);
    if (write_error_) {
      st = Fail(*write_error_);
    } else if (!conn_) {
      st = Fail("not connected");
    } else if (views.size() == 1) {
      st = conn_->WriteText(views[0]);
      written = st ? 1 : 0;
    } else {
      st = conn_->WriteTexts(views, written);
    }
    if (!st && conn_ && !write_error_) write_error_ = st.error();
    if (write_error_) {
      std::lock_guard queue_lock(queue_mu_);
      write_failed_ = true;
    }
  }
  // A sender's call succeeds when all of its messages went out whole.
  std::size_t end = 0;
  for (Waiter* w : batch) {
    end += w->messages.size();
    if (end <= written) {
      w->result = {};
    } else {
      w->result = Fail(st.error());
    }
  }
}

void Agent::heartbeatLoop(const Ending& ending) {
  const json::Value beat = {
      {"metrics", {{"cpuLoad", 0}, {"ramUsedMb", 0}}},
      {"nodeId", cfg_->Node.NodeID},
      {"type", "node.heartbeat"},
  };
  const Clock::duration period = options_.heartbeat_period;
  const Clock::time_point start = Clock::now();
  Tick next{start + period, start + period};

  // The wait ends at the tick, or when the connection is over.
  for (;;) {
    if (ending.WaitUntil(next.due)) return;
    node_->Beat();
    if (!send(beat)) return;
    if (metrics::Metrics* m = node_->metrics()) m->heartbeats_sent.Inc();
    next = nextTick(start, period, next.tick, Clock::now());
  }
}

Status Agent::readLoop() {
  metrics::Metrics* const m = node_->metrics();
  for (;;) {
    auto msg = conn_->Read();
    if (!msg) return Fail(std::move(msg.error()));

    auto obj = json::ParseObject(msg->data);
    if (!obj) {
      if (m) m->messages_skipped.Inc();
      continue;
    }
    auto type_it = obj->find("type");
    if (type_it == obj->end() || !type_it->is_string()) {
      if (m) m->messages_skipped.Inc();
      continue;
    }
    const std::string& type = type_it->get_ref<const std::string&>();
    if (m) m->messages_received.Inc(metrics::MessageTypeOf(type));

    if (type == "hello.ok") {
      logging::Print("hello.ok — online");
      node_->SetReady();
      if (m) m->connected.Set(1);
    } else if (type == "hello.rejected") {
      auto reason = obj->find("reason");
      const std::string text =
          reason == obj->end() ? std::string("<nil>") : json::FormatValue(*reason);
      node_->SetRejected(text);
      if (m) m->greetings_rejected.Inc();
      return Fail(kRejectedPrefix + text);
    } else if (type == "job.assign") {
      auto job = obj->find("job");
      if (m && (job == obj->end() || !job->is_object())) m->messages_skipped.Inc();
      if (job != obj->end() && job->is_object()) {
        // The look at the stop and the record of the work are one step, and
        // the record lasts until the job's own record exists or its refusal
        // is sent: the stop cannot find the node idle and close the channel
        // in between.
        const Node::InFlight handling(node_, Node::Kind::kJob);
        Status st;
        if (handling.stopping() || handling.paused()) {
          st = refuseJob(*job, handling.stopping());
        } else if (options_.grid_job) {
          st = startTask(options_.grid_job, Node::Kind::kJob, std::move(*job));
        } else {
          st = assignGridJob(std::move(*job));
        }
        if (!st) return st;
      }
    } else if (type == "realtime.chat.request") {
      const Node::InFlight handling(node_, Node::Kind::kChat);
      Status st = handling.stopping() || handling.paused()
                      ? refuseChat(*obj, handling.stopping())
                      : startTask(options_.realtime_chat, Node::Kind::kChat, std::move(*obj));
      if (!st) return st;
    }
  }
}

Status Agent::startTask(const Handler& handler, Node::Kind kind, json::Value arg) {
  try {
    auto in_flight = std::make_shared<Node::InFlight>(node_, kind);
    std::thread([self = shared_from_this(), &handler, in_flight = std::move(in_flight),
                 arg = std::move(arg)]() mutable {
      // The task reports its own outcome to the server; nothing may take the
      // process down from here.
      try {
        handler(*self, std::move(arg));
      } catch (const std::exception&) {
      }
      in_flight.reset();
    }).detach();
  } catch (const std::system_error& e) {
    // Without threads no work can be served: end the connection so that the
    // start command logs it and tries again.
    return Fail(Error(std::string("start task: ") + e.what()));
  }
  return {};
}

// Answered from the reading thread, in the order the work came in; the
// messages are small, and a server that stops reading is cut off by the
// close at the end of the stop anyway.
Status Agent::refuseJob(const json::Value& job, bool stopping) {
  auto id = job.find("id");
  (void)send({{"type", "job.failed"},
              {"jobId", id != job.end() && id->is_string() ? *id : json::Value("")},
              {"errorMessage", stopping ? kRefusedStopping : kRefusedPaused}});
  if (metrics::Metrics* m = node_->metrics()) {
    m->jobs.Inc(stopping ? metrics::JobOutcome::kStopping : metrics::JobOutcome::kPaused);
  }
  return {};
}

Status Agent::refuseChat(const json::Value& request, bool stopping) {
  auto id = request.find("requestId");
  (void)send({{"message", stopping ? kRefusedStopping : kRefusedPaused},
              {"requestId", id != request.end() && id->is_string() ? *id : json::Value("")},
              {"type", "realtime.chat.error"}});
  if (metrics::Metrics* m = node_->metrics()) {
    m->chats.Inc(stopping ? metrics::ChatOutcome::kStopping : metrics::ChatOutcome::kPaused);
  }
  return {};
}

void Agent::failQueuedJobs() {
  auto queued = std::make_shared<std::vector<Semaphore::Work>>(sem_.TakeQueued());
  if (queued->empty()) return;
  // Each of them sees the stop and fails at once, without a slot. On a
  // thread of their own: a send may block, and this runs on whatever thread
  // stopped the node.
  const auto run = [queued] {
    for (auto& work : *queued) {
      try {
        work();
      } catch (const std::exception&) {
      }
    }
    queued->clear();
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();
  }
}

}  // namespace talvoro::agent
