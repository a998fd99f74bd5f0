#include "internal/metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace talvoro::metrics {
namespace {

std::string Num(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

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
  template <typename Set, size_t N>
  void Counters(std::string_view name, std::string_view help, std::string_view label,
                const Set& set, const std::array<std::string_view, N>& values) {
    Head(name, "counter", help);
    for (size_t i = 0; i < N; ++i) {
      Sample(name, std::string(label) + "=\"" + std::string(values[i]) + "\"",
             std::to_string(set.value(i)));
    }
  }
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
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// The wall-clock time of the boot, in seconds since the epoch, as the kernel
// reckons it for /proc/stat's btime (the real-time clock less the time since
// boot, suspensions included), but from the clocks: a service whose /proc
// shows only processes (ProcSubset=pid) cannot read /proc/stat.
std::optional<double> BootTime() {
  timespec real{};
  timespec boot{};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
    return std::nullopt;
  }
  return static_cast<double>(real.tv_sec - boot.tv_sec) +
         static_cast<double>(real.tv_nsec - boot.tv_nsec) / 1e9;
}

}  // namespace

Histogram::Histogram(std::initializer_list<double> bounds_seconds) {
  for (double b : bounds_seconds) {
    if (n_ == kMaxBuckets) break;
    bounds_s_[n_] = b;
    bounds_ns_[n_] = static_cast<int64_t>(std::llround(b * 1e9));
    ++n_;
  }
}

void Histogram::Observe(std::chrono::nanoseconds d) {
  const int64_t ns = d.count() < 0 ? 0 : d.count();
  buckets_[BucketOf(ns)].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

void Histogram::Batch::Flush() {
  if (count_ == 0) return;
  for (size_t i = 0; i <= h_.n_; ++i) {
    if (buckets_[i] != 0) h_.buckets_[i].fetch_add(buckets_[i], std::memory_order_relaxed);
    buckets_[i] = 0;
  }
  h_.sum_ns_.fetch_add(sum_ns_, std::memory_order_relaxed);
  sum_ns_ = 0;
  count_ = 0;
}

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
  for (size_t i = 0; i + 1 < kMessageTypeNames.size(); ++i) {
    if (kMessageTypeNames[i] == type) return static_cast<MessageType>(i);
  }
  return MessageType::kOther;
}

ProcessStats ReadProcessStats() {
  ProcessStats p;
  const long tick = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  {
    std::ifstream f("/proc/self/stat");
    std::string line;
    if (std::getline(f, line)) {
      // The command name (field 2) may hold spaces and parentheses: the
      // fields after it are counted from its last ')'.
      const size_t close = line.rfind(')');
      if (close != std::string::npos && tick > 0) {
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        // Field 3 is rest's first; utime is 14, stime 15, starttime 22,
        // vsize 23, rss 24.
        std::array<std::string, 22> f3{};
        for (size_t i = 0; i < f3.size() && (rest >> f3[i]); ++i) {
        }
        try {
          p.cpu_seconds = static_cast<double>(std::stoull(f3[11]) + std::stoull(f3[12])) /
                          static_cast<double>(tick);
          const double since_boot = static_cast<double>(std::stoull(f3[19])) / static_cast<double>(tick);
          p.virtual_bytes = static_cast<int64_t>(std::stoull(f3[20]));
          p.resident_bytes = static_cast<int64_t>(std::stoll(f3[21])) * page;
          if (const auto boot = BootTime()) p.start_time_seconds = *boot + since_boot;
        } catch (const std::exception&) {
        }
      }
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int64_t n = 0;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    p.open_fds = n - 1;  // the directory's own descriptor
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    p.max_fds = static_cast<int64_t>(lim.rlim_cur);
  }
  return p;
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

  const ProcessStats p = ReadProcessStats();
  if (p.cpu_seconds >= 0) {
    w.Head("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    w.Sample("process_cpu_seconds_total", "", Num(p.cpu_seconds));
  }
  if (p.open_fds >= 0) {
    w.Gauge("process_open_fds", "Number of open file descriptors.", p.open_fds);
  }
  if (p.max_fds >= 0) {
    w.Gauge("process_max_fds", "Maximum number of open file descriptors.", p.max_fds);
  }
  if (p.resident_bytes >= 0) {
    w.Gauge("process_resident_memory_bytes", "Resident memory size in bytes.", p.resident_bytes);
  }
  if (p.virtual_bytes >= 0) {
    w.Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", p.virtual_bytes);
  }
  if (p.start_time_seconds >= 0) {
    w.Head("process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.");
    w.Sample("process_start_time_seconds", "", Num(p.start_time_seconds));
  }
  return w.Take();
}

}  // namespace talvoro::metrics
