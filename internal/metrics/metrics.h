// The node's own metrics: counters, gauges and fixed-bucket histograms that
// the agent's hot paths bump with single relaxed atomic operations, and the
// rendering of all of them in the Prometheus text format (0.0.4) for the
// status endpoint. Labels only ever come from the fixed sets below, never
// from anything a peer sent.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace talvoro::metrics {

class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Add(int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  void Set(int64_t n) { v_.store(n, std::memory_order_relaxed); }
  int64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Holds one unit of a gauge (jobs running, chats streaming) for as long as
// it lives; a null gauge holds nothing.
class GaugeHold {
 public:
  explicit GaugeHold(Gauge* g) : g_(g) {
    if (g_) g_->Add(1);
  }
  ~GaugeHold() { Release(); }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;
  void Release() {
    if (g_) g_->Add(-1);
    g_ = nullptr;
  }

 private:
  Gauge* g_;
};

// The time a node spent paused: the pauses that ended, and the one going
// on, if any, up to the moment it is read.
class PauseTime {
 public:
  using Clock = std::chrono::steady_clock;
  // Each call after the first of a run of the same value changes nothing.
  void Set(bool paused, Clock::time_point now);
  bool paused() const;
  double seconds(Clock::time_point now) const;

 private:
  mutable std::mutex mu_;
  bool paused_ = false;            // guarded by mu_
  Clock::time_point since_;        // guarded by mu_
  Clock::duration before_{0};      // guarded by mu_
};

// Durations, in seconds. Bucket bounds are fixed at construction; an
// observation is a short scan of at most kMaxBuckets bounds and three
// relaxed increments.
class Histogram {
 public:
  static constexpr size_t kMaxBuckets = 16;
  // Upper bounds in seconds, ascending, at most kMaxBuckets; +Inf is implied.
  Histogram(std::initializer_list<double> bounds_seconds);

  void Observe(std::chrono::nanoseconds d);

  // Observations gathered on one thread and added to the histogram in one
  // go by Flush (and at the end): a hot loop then pays plain additions per
  // observation, not atomic ones.
  class Batch {
   public:
    explicit Batch(Histogram& h) : h_(h) {}
    ~Batch() { Flush(); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    void Observe(std::chrono::nanoseconds d) {
      const int64_t ns = d.count() < 0 ? 0 : d.count();
      ++buckets_[h_.BucketOf(ns)];
      sum_ns_ += static_cast<uint64_t>(ns);
      ++count_;
    }
    // Observations since the last flush.
    uint64_t pending() const { return count_; }
    void Flush();

   private:
    Histogram& h_;
    std::array<uint64_t, kMaxBuckets + 1> buckets_{};
    uint64_t sum_ns_ = 0;
    uint64_t count_ = 0;
  };

  struct Snapshot {
    std::array<uint64_t, kMaxBuckets + 1> cumulative{};  // per bound, then +Inf
    uint64_t count = 0;
    double sum_seconds = 0;
  };
  // The +Inf bucket equals count even while others observe.
  Snapshot Read() const;
  size_t bounds() const { return n_; }
  double bound(size_t i) const { return bounds_s_[i]; }

 private:
  size_t BucketOf(int64_t ns) const {
    size_t i = 0;
    while (i < n_ && ns > bounds_ns_[i]) ++i;
    return i;
  }

  size_t n_ = 0;
  std::array<double, kMaxBuckets> bounds_s_{};
  std::array<int64_t, kMaxBuckets> bounds_ns_{};
  std::array<std::atomic<uint64_t>, kMaxBuckets + 1> buckets_{};  // not cumulative
  std::atomic<uint64_t> sum_ns_{0};
};

// A counter per value of a fixed label set. E is an enum whose values run
// from 0 to N-1.
template <typename E, size_t N>
class CounterSet {
 public:
  void Inc(E e, uint64_t n = 1) { c_[static_cast<size_t>(e)].Inc(n); }
  uint64_t value(E e) const { return c_[static_cast<size_t>(e)].value(); }
  uint64_t value(size_t i) const { return c_[i].value(); }

 private:
  std::array<Counter, N> c_;
};

// The label sets, each with its values' names in enum order.
enum class Attempt { kConnected, kDialFailed };
inline constexpr std::array<std::string_view, 2> kAttemptNames = {"connected", "dial_failed"};

enum class Loss { kClosedByServer, kError, kRejected, kStopping };
inline constexpr std::array<std::string_view, 4> kLossNames = {"closed_by_server", "error",
                                                               "rejected", "stopping"};

enum class MessageType { kHelloOk, kHelloRejected, kJobAssign, kChatRequest, kOther };
inline constexpr std::array<std::string_view, 5> kMessageTypeNames = {
    "hello.ok", "hello.rejected", "job.assign", "realtime.chat.request", "other"};
// The type's label: one of the known types, else "other".
MessageType MessageTypeOf(std::string_view type);

enum class JobOutcome {
  kCompleted,
  kDeadline,
  kWorkerError,
  kNoOutput,
  kRefused,
  kNodeError,
  kStopping,
  kPaused
};
inline constexpr std::array<std::string_view, 8> kJobOutcomeNames = {
    "completed", "deadline",   "worker_error", "no_output",
    "refused",   "node_error", "stopping",     "paused"};

enum class ChatOutcome { kDone, kUnreachable, kBackendError, kStreamError, kStopping, kPaused };
inline constexpr std::array<std::string_view, 6> kChatOutcomeNames = {
    "done", "backend_unreachable", "backend_error", "stream_error", "stopping", "paused"};

enum class Discovery { kOk, kFailed };
inline constexpr std::array<std::string_view, 2> kDiscoveryNames = {"ok", "failed"};

// Every metric of the node process. One instance, owned by the process-wide
// node state; everything here may be touched from any thread.
struct Metrics {
  Gauge connected;
  CounterSet<Attempt, 2> connection_attempts;
  CounterSet<Loss, 4> connection_losses;
  Counter greetings_rejected;
  Counter heartbeats_sent;
  CounterSet<MessageType, 5> messages_received;
  Counter messages_skipped;

  CounterSet<JobOutcome, 8> jobs;
  Gauge jobs_running;
  Gauge jobs_waiting;
  Histogram job_duration{1, 5, 15, 30, 60, 120, 300, 600, 1800, 3600};
  Counter job_container_cleanups;

  CounterSet<ChatOutcome, 6> chats;
  Gauge chats_streaming;
  Counter chat_tokens;
  Histogram chat_first_token{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
  Histogram chat_token_relay{0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005, 0.001,
                             0.0025, 0.01, 0.1};
  CounterSet<Discovery, 2> model_discovery;

  // Whether the node is paused, and for how long it was so far.
  PauseTime pause;

  // The metrics in the text exposition format, with the process metrics
  // read from the system at the time of the call
  // (internal/platform/proc_stats.h).
  std::string Render() const;
};

}  // namespace talvoro::metrics
