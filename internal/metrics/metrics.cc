/*
 * Keeps the histogram and pause arithmetic and turns the metrics into one Prometheus text page.
 * Observations land in per-bucket atomic counts, either directly or through a thread's batch, and
 * are summed into cumulative form only when read. Rendering passes each value through a writer
 * that appends to a single string, which is moved out at the end. No lock spans the page, so
 * figures updated meanwhile may come from slightly different moments.
 */
#include "internal/metrics/metrics.h"

#include <charconv>
#include <cmath>
#include <string>

#include "internal/platform/proc_stats.h"

namespace talvoro::metrics {
namespace {

// Gives the shortest text that reads back as the same double, whatever the locale: 300 becomes
// "300" and 0.00001 becomes "1e-05". The longest such text fits well within the buffer.
std::string Num(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

// Names, labels and help are appended without escaping, so callers must pass text that already
// suits the format. Head has to come once per metric, before its samples.
class Writer {
 public:
  void Head(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  void Sample(std::string_view name, std::string_view labels, const std::string& value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }
  void Counter(std::string_view name, std::string_view help, uint64_t v) {
    Head(name, "counter", help);
    Sample(name, "", std::to_string(v));
  }
  void Gauge(std::string_view name, std::string_view help, int64_t v) {
    Head(name, "gauge", help);
    Sample(name, "", std::to_string(v));
  }
  // The index picks both the label value and the counter, so the names must stand in enum order
  // and the set must hold at least N counters. For the dial attempts, i = 1 writes
  // result="dial_failed". Values still at zero are written too.
  template <typename Set, size_t N>
  void Counters(std::string_view name, std::string_view help, std::string_view label,
                const Set& set, const std::array<std::string_view, N>& values) {
    Head(name, "counter", help);
    for (size_t i = 0; i < N; ++i) {
      Sample(name, std::string(label) + "=\"" + std::string(values[i]) + "\"",
             std::to_string(set.value(i)));
    }
  }
  // All lines come from one snapshot, so the +Inf bucket and _count agree even while other threads
  // observe.
  void Histo(std::string_view name, std::string_view help, const Histogram& h) {
    Head(name, "histogram", help);
    const Histogram::Snapshot s = h.Read();
    const std::string bucket = std::string(name) + "_bucket";
    for (size_t i = 0; i < h.bounds(); ++i) {
      Sample(bucket, "le=\"" + Num(h.bound(i)) + "\"", std::to_string(s.cumulative[i]));
    }
    Sample(bucket, "le=\"+Inf\"", std::to_string(s.count));
    Sample(std::string(name) + "_sum", "", Num(s.sum_seconds));
    Sample(std::string(name) + "_count", "", std::to_string(s.count));
  }
  // Leaves the writer's text moved from, so this is the last call on it.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

// Bounds beyond kMaxBuckets are dropped, since the arrays have no room for them.
Histogram::Histogram(std::initializer_list<double> bounds_seconds) {
  for (double b : bounds_seconds) {
    if (n_ == kMaxBuckets) break;
    bounds_s_[n_] = b;
    // Observations are compared as whole nanoseconds. Rounding matters because the product can
    // fall just below the intended integer, which a plain cast would lower by one.
    bounds_ns_[n_] = static_cast<int64_t>(std::llround(b * 1e9));
    ++n_;
  }
}

void Histogram::Observe(std::chrono::nanoseconds d) {
  // A negative duration counts as zero; cast to unsigned it would add a huge amount to the sum.
  const int64_t ns = d.count() < 0 ? 0 : d.count();
  // Bounds are inclusive. With the job bounds, exactly 5 s goes to index 1 (le 5), and 4000 s
  // passes all ten and goes to index 10, the +Inf slot.
  buckets_[BucketOf(ns)].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

// Clears what it has added, so a later flush, including the destructor's, adds nothing twice. An
// empty batch touches no shared memory.
void Histogram::Batch::Flush() {
  if (count_ == 0) return;
  // Runs through n_ itself, because the slot after the last bound holds the observations above it.
  for (size_t i = 0; i <= h_.n_; ++i) {
    if (buckets_[i] != 0) h_.buckets_[i].fetch_add(buckets_[i], std::memory_order_relaxed);
    buckets_[i] = 0;
  }
  h_.sum_ns_.fetch_add(sum_ns_, std::memory_order_relaxed);
  sum_ns_ = 0;
  count_ = 0;
}

// Bucket counts of 2, 0 and 3 read as 2, 2 and 5, with count 5. The count is this total and not a
// separate atomic, which keeps it equal to the +Inf bucket. The sum is loaded on its own and may
// differ by observations in progress.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  uint64_t total = 0;
  for (size_t i = 0; i <= n_; ++i) {
    total += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = total;
  }
  s.count = total;
  s.sum_seconds = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

MessageType MessageTypeOf(std::string_view type) {
  // Stops before the last name: "other" is the fallback, not a type to match. The cast relies on
  // names and enum sharing one order.
  for (size_t i = 0; i + 1 < kMessageTypeNames.size(); ++i) {
    if (kMessageTypeNames[i] == type) return static_cast<MessageType>(i);
  }
  return MessageType::kOther;
}

void PauseTime::Set(bool paused, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // A repeated value must not move since_, or the running pause would lose its beginning. Paused
  // at 10 s, set again at 12 s and resumed at 15 s, it adds 5 s.
  if (paused == paused_) return;
  // Has to run before since_ is overwritten below, as it needs the start of the pause now ending.
  if (paused_) before_ += now - since_;
  paused_ = paused;
  since_ = now;
}

bool PauseTime::paused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

double PauseTime::seconds(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  // The running pause is only added to the result; before_ takes it in when the pause ends.
  const Clock::duration total = before_ + (paused_ ? now - since_ : Clock::duration(0));
  return std::chrono::duration<double>(total).count();
}

std::string Metrics::Render() const {
  Writer w;
  w.Gauge("talvoro_node_connected",
          "Whether the control channel is open and the greeting was accepted (1) or not (0).",
          connected.value());
  w.Counters("talvoro_node_connection_attempts_total",
             "Dials of the control channel, by result.", "result", connection_attempts,
             kAttemptNames);
  w.Counters("talvoro_node_connection_losses_total",
             "Control connections that ended after the dial, by cause.", "cause",
             connection_losses, kLossNames);
  w.Counter("talvoro_node_greetings_rejected_total",
            "Greetings the server answered with hello.rejected.", greetings_rejected.value());
  w.Counter("talvoro_node_heartbeats_sent_total", "Heartbeats written to the control channel.",
            heartbeats_sent.value());
  w.Counters("talvoro_node_control_messages_received_total",
             "Control messages received, by type (unknown types count as other).", "type",
             messages_received, kMessageTypeNames);
  w.Counter("talvoro_node_control_messages_skipped_total",
            "Control messages skipped as unusable (not a JSON object, no type, no job).",
            messages_skipped.value());
  w.Counters("talvoro_node_jobs_total", "Grid jobs ended, by outcome.", "outcome", jobs,
             kJobOutcomeNames);
  w.Gauge("talvoro_node_jobs_running", "Grid jobs whose container runs.", jobs_running.value());
  w.Gauge("talvoro_node_jobs_waiting", "Grid jobs waiting for a job slot.", jobs_waiting.value());
  w.Histo("talvoro_node_job_duration_seconds", "Time grid job containers ran.", job_duration);
  w.Counter("talvoro_node_job_container_cleanups_total",
            "Clean-ups of job containers left running by a job that did not end by itself.",
            job_container_cleanups.value());
  w.Counters("talvoro_node_chats_total", "Realtime chat requests ended, by outcome.", "outcome",
             chats, kChatOutcomeNames);
  w.Gauge("talvoro_node_chats_streaming", "Realtime chat requests being relayed.",
          chats_streaming.value());
  w.Counter("talvoro_node_chat_tokens_total", "Chat tokens relayed to the server.",
            chat_tokens.value());
  w.Histo("talvoro_node_chat_first_token_seconds",
          "Time from a chat request to its first token written to the server.",
          chat_first_token);
  w.Histo("talvoro_node_chat_token_relay_seconds",
          "Time from reading a token's line from the backend to writing its message.",
          chat_token_relay);
  w.Counters("talvoro_node_model_discovery_total", "Model discoveries at the greeting, by result.",
             "result", model_discovery, kDiscoveryNames);
  w.Gauge("talvoro_paused", "Whether the node is paused (1) or not (0).", pause.paused() ? 1 : 0);
  // Written through Head and Sample because Counter takes whole numbers and this value has a
  // fraction.
  w.Head("talvoro_pause_seconds_total", "counter", "Time the node spent paused, in seconds.");
  w.Sample("talvoro_pause_seconds_total", "", Num(pause.seconds(std::chrono::steady_clock::now())));

  // The process's own figures, each where the system gives it.
  const platform::ProcessFigures p = platform::ReadProcessFigures();
  // A figure the system does not give loses its header as well as its sample, so it is absent from
  // the page and not shown as 0.
  if (p.cpu_seconds) {
    w.Head("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    w.Sample("process_cpu_seconds_total", "", Num(*p.cpu_seconds));
  }
  if (p.open_descriptors) {
    w.Gauge("process_open_fds", "Number of open file descriptors.", *p.open_descriptors);
  }
  if (p.max_descriptors) {
    w.Gauge("process_max_fds", "Maximum number of open file descriptors.", *p.max_descriptors);
  }
  if (p.resident_bytes) {
    w.Gauge("process_resident_memory_bytes", "Resident memory size in bytes.", *p.resident_bytes);
  }
  if (p.virtual_bytes) {
    w.Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", *p.virtual_bytes);
  }
  if (p.start_time_seconds) {
    w.Head("process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.");
    w.Sample("process_start_time_seconds", "", Num(*p.start_time_seconds));
  }
  if (p.threads) {
    w.Gauge("process_threads", "Number of OS threads in the process.", *p.threads);
  }
  return w.Take();
}

}  // namespace talvoro::metrics
