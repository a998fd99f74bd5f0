// The realtime chat relay measured on the node process: CPU per relayed
// token, system calls per token, and token latency, each next to a
// yardstick measured in the same run.
//
//   relay_bench [--rounds N] [--case throughput|latency|syscalls|all]
//               [--tokens N] [--streams N[,N...]] [--perf-record FILE] [--latency-syscalls]
//               [--with-env NAME=VALUE] <talvoro-node> [<another talvoro-node> ...]
//
// Each round runs the yardstick and then every node binary given, one after
// another, so that a build before a change and one after it meet the same
// load; the medians over the rounds are printed at the end.
//
// --streams replaces each case's stream counts. --with-env also takes the
// CPU time, over the same window, of every other process whose environment
// holds NAME=VALUE, printed apart from the node's: for a node run under Wine
// (a script that sets WINEPREFIX and execs wine64 with the .exe, so the pid
// stays the node's), the wineserver and Wine's own services of that prefix,
// which do part of the node's work.
//
// Everything is on loopback: `talvoro-node start` (a process of its own,
// bench/node_process.h) connects to a WebSocket sink in this process that
// stands in for the API server (reads and counts every message) and sends
// it N chat requests; the chat backend is the test suite's HTTP double.
//
// throughput: the backend writes each answer in pieces of 64 token lines
//   (64 "data:" events), each piece as soon as the previous one has been
//   taken by the socket, until --tokens tokens in all (split over the
//   streams), then "[DONE]". The figure is the CPU time of the node process
//   (every thread, from its CPU-time clock) from releasing the requests to
//   the sink holding the last answer's end, per token relayed; 1, 64 and
//   256 streams. Yardstick: the project's WebSocket client (ws::Dial,
//   Conn::WriteText) on a thread of this process writing the same token
//   message to the same kind of sink in a loop, its thread's CPU time per
//   message.
//   Boost.Beast's client doing the same (bench/ws_peer.h) is printed beside it.
// syscalls: the throughput case once more per stream count, with
//   `perf stat -e raw_syscalls:sys_enter -p <node>` over the same window:
//   system calls of the node per token (kept apart from the CPU figures, as
//   counting adds to every call).
// latency: the backend writes one "data:" line per token every 10 ms per
//   stream (100 tokens/s each), the streams spread over the 10 ms; the time
//   from just before that write to the sink holding the token message (the
//   first 3 tokens of each stream not counted); 64 and 256 streams.
//   Yardstick: one plain loopback TCP hop carrying the same streams at the
//   same pace: a writer thread per stream writing a line of the same size,
//   with a connection per stream and with one connection shared by all
//   streams (the relay's last hop is one control connection), each
//   connection read by a thread of its own. Beside them, "one loop": the
//   streams over a connection each, all read by one thread in epoll that
//   does nothing with a line but take its stamp, with that thread's CPU time
//   per token: the floor of the relay's intake on this machine.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency.h"
#include "bench/node_process.h"
#include "bench/ws_peer.h"
#include "internal/ws/websocket.h"
#include "tests/support/chat_backend.h"
#include "tests/support/http_double.h"

namespace {

namespace bench = talvoro::bench;
using bench::Clock;
namespace td = talvoro::testing;

constexpr size_t kLinesPerWrite = 64;
// From setting up the yardstick's connections to its first token.
constexpr std::chrono::milliseconds kHopLead{100};

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "relay_bench: %s\n", why.c_str());
  std::exit(1);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What the sink has seen of the relay, counted on its reading thread.
struct Seen {
  std::atomic<uint64_t> tokens{0};
  std::atomic<uint64_t> finals{0};  // realtime.chat.done or .error
  std::atomic<uint64_t> errors{0};

  void Count(std::string_view m) {
    if (m.find("\"realtime.chat.token\"") != std::string_view::npos) {
      tokens.fetch_add(1, std::memory_order_relaxed);
    } else if (m.find("\"realtime.chat.done\"") != std::string_view::npos) {
      finals.fetch_add(1, std::memory_order_relaxed);
    } else if (m.find("\"realtime.chat.error\"") != std::string_view::npos) {
      errors.fetch_add(1, std::memory_order_relaxed);
      finals.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Polls: a wake-up per message would cost the sink's thread (not the node)
  // a context switch each, and the node is what is measured.
  void WaitForFinals(uint64_t n) const {
    const auto give_up = Clock::now() + std::chrono::minutes(5);
    while (finals.load() < n) {
      if (Clock::now() > give_up) Die("the relay did not finish in 5 minutes");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

std::vector<std::string> Requests(size_t streams) {
  std::vector<std::string> out;
  for (size_t k = 0; k < streams; ++k) {
    out.push_back(R"({"type":"realtime.chat.request","requestId":"r)" + std::to_string(k) +
                  R"(","model":")" + std::to_string(k) +
                  R"(","messages":[{"role":"user","content":"hi"}]})");
  }
  return out;
}

std::unique_ptr<td::HttpDouble> Backend(td::HttpHandler handler) {
  auto b = td::HttpDouble::Start(std::move(handler));
  if (!b) Die("backend: " + b.error().message());
  return std::move(*b);
}

// The node under test, connected to a sink that reads every message with
// on_message and holds a chat request per stream for it until sink.Release,
// and that answers them from backend; greeted and settled.
struct Relay {
  Relay(const std::string& node_path, size_t streams, const td::HttpDouble& backend,
        std::function<void(std::string_view)> on_message)
      : sink(SinkFor(streams, std::move(on_message))), node(node_path, ConfigFor(sink, backend)) {
    sink.WaitForMessages(1);  // the greeting
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  static bench::SinkOptions SinkFor(size_t streams,
                                    std::function<void(std::string_view)> on_message) {
    bench::SinkOptions opts;
    opts.on_message = std::move(on_message);
    opts.after_greeting = Requests(streams);
    return opts;
  }
  static bench::NodeConfig ConfigFor(const bench::SinkServer& sink,
                                     const td::HttpDouble& backend) {
    bench::NodeConfig cfg;
    cfg.api_port = sink.port();
    cfg.realtime_base_url = backend.URL() + "/v1";
    return cfg;
  }

  bench::SinkServer sink;
  bench::NodeProcess node;
};

// Where --perf-record writes (empty: no recording).
std::string g_record_to;
// --latency-syscalls: count the node's system calls in the latency cases too.
bool g_count_latency_syscalls = false;
// --streams: only these stream counts.
std::vector<size_t> g_streams;
// --with-env: "NAME=VALUE" of the processes whose CPU time is taken beside
// the node's (empty: none).
std::string g_with_env;

// The CPU time of the processes that --with-env names, other than the node,
// over a window: the processes are found once, at the start.
class HelpersCpu {
 public:
  explicit HelpersCpu(pid_t node) {
    if (g_with_env.empty()) return;
    for (const auto& [pid, name] : bench::ProcessesWithEnv(g_with_env, node)) pids_.push_back(pid);
    start_ = Sum();
  }
  int64_t Elapsed() const { return pids_.empty() ? 0 : Sum() - start_; }

 private:
  int64_t Sum() const {
    int64_t sum = 0;
    for (pid_t pid : pids_) sum += std::max<int64_t>(0, bench::CpuTimeNs(pid));
    return sum;
  }
  std::vector<pid_t> pids_;
  int64_t start_ = 0;
};

// The stream counts of a case: its own, or those of --streams.
std::vector<size_t> StreamCounts(std::vector<size_t> own) {
  return g_streams.empty() ? own : g_streams;
}

// `perf record -g` of the node over a measured window, when asked for.
class Recorder {
 public:
  // pid 0: records nothing.
  explicit Recorder(pid_t pid) {
    if (g_record_to.empty() || pid == 0) return;
    pid_ = bench::Spawn({"/usr/bin/perf", "record", "-g", "-q", "-o", g_record_to, "-p",
                         std::to_string(pid)});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~Recorder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// `perf stat` counting the node's system calls until Finish.
class SyscallCounter {
 public:
  explicit SyscallCounter(pid_t pid) {
    out_ = "/tmp/relay-bench-perf-" + std::to_string(::getpid()) + ".txt";
    bench::SpawnOptions quiet;
    pid_ = bench::Spawn({"/usr/bin/perf", "stat", "-x,", "-o", out_, "-e",
                         "raw_syscalls:sys_enter", "-p", std::to_string(pid)},
                        quiet);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // attached
  }
  uint64_t Finish() {
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
    std::ifstream in(out_);
    uint64_t count = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("raw_syscalls:sys_enter") != std::string::npos) {
        count = std::strtoull(line.c_str(), nullptr, 10);
      }
    }
    std::remove(out_.c_str());
    return count;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// ---- throughput -------------------------------------------------------------------

struct Throughput {
  double cpu_ns_per_token = 0;
  double helpers_cpu_ns_per_token = 0;  // --with-env
  double syscalls_per_token = 0;
  double tokens_per_second = 0;
};

Throughput RelayThroughput(const std::string& node_path, size_t streams, uint64_t total,
                           bool count_syscalls) {
  const size_t pieces = std::max<uint64_t>(1, total / streams / kLinesPerWrite);
  const uint64_t tokens = pieces * kLinesPerWrite * streams;
  std::string piece;
  for (size_t i = 0; i < kLinesPerWrite; ++i) {
    piece += td::chat::Event(td::chat::TokenChunk(" hello"));
  }
  const std::string done = td::chat::Event("[DONE]");
  auto backend = Backend([&](const td::HttpRequest&) {
    auto sent = std::make_shared<size_t>(0);
    td::HttpResponse a;
    a.headers.emplace_back("Content-Type", "text/event-stream");
    a.framing = td::BodyFraming::kClose;
    a.next_chunk = [&, sent]() -> std::optional<std::string> {
      const size_t i = (*sent)++;
      if (i < pieces) return piece;
      if (i == pieces) return done;
      return std::nullopt;
    };
    return a;
  });

  Seen seen;
  Relay relay(node_path, streams, *backend, [&seen](std::string_view m) { seen.Count(m); });
  bench::SinkServer& sink = relay.sink;
  bench::NodeProcess& node = relay.node;

  std::optional<SyscallCounter> syscalls;
  if (count_syscalls) syscalls.emplace(node.pid());
  // Not both at once: the recording would be counted.
  auto recorder = std::make_unique<Recorder>(count_syscalls ? 0 : node.pid());
  HelpersCpu helpers(node.pid());
  const int64_t cpu_start = bench::CpuTimeNs(node.pid());
  const auto start = Clock::now();
  sink.Release();
  seen.WaitForFinals(streams);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t cpu = bench::CpuTimeNs(node.pid()) - cpu_start;
  const int64_t helpers_cpu = helpers.Elapsed();
  recorder.reset();
  Throughput t;
  if (syscalls) t.syscalls_per_token = static_cast<double>(syscalls->Finish()) / tokens;
  if (seen.errors.load() != 0 || seen.tokens.load() != tokens) {
    Die("relay: " + std::to_string(seen.tokens.load()) + " tokens of " + std::to_string(tokens) +
        ", " + std::to_string(seen.errors.load()) + " errors");
  }
  t.cpu_ns_per_token = static_cast<double>(cpu) / static_cast<double>(tokens);
  t.helpers_cpu_ns_per_token = static_cast<double>(helpers_cpu) / static_cast<double>(tokens);
  t.tokens_per_second = static_cast<double>(tokens) / seconds;
  node.Kill();
  return t;
}

// The project's WebSocket client writing token messages in a loop: CPU of
// the writing thread per message.
double BareWriterCpu(uint64_t count) {
  bench::SinkServer sink;
  auto conn = talvoro::ws::Dial("ws://127.0.0.1:" + std::to_string(sink.port()) + "/ws/nodes");
  if (!conn) Die("bare writer: " + conn.error().message());
  const std::string msg = R"({"requestId":"r0","text":" hello","type":"realtime.chat.token"})"
                          "\n";
  int64_t cpu = 0;
  std::thread writer([&] {
    const int64_t start = bench::ThreadCpuNs();
    for (uint64_t i = 0; i < count; ++i) {
      if (!(*conn)->WriteText(msg)) Die("bare writer: write failed");
    }
    cpu = bench::ThreadCpuNs() - start;
  });
  writer.join();
  sink.WaitForMessages(count);
  (*conn)->Close();
  return static_cast<double>(cpu) / static_cast<double>(count);
}

// The same with Boost.Beast's client (bench/ws_peer.h), the yardstick of the
// older benchmarks.
double BeastWriterCpu(uint64_t count) {
  bench::SinkServer sink;
  const std::string msg = R"({"requestId":"r0","text":" hello","type":"realtime.chat.token"})"
                          "\n";
  int64_t cpu = 0;
  std::thread writer([&] {
    const int64_t start = bench::ThreadCpuNs();
    if (bench::BareWrite(sink.port(), msg, count) != count) Die("beast writer: write failed");
    cpu = bench::ThreadCpuNs() - start;
  });
  writer.join();
  sink.WaitForMessages(count);
  return static_cast<double>(cpu) / static_cast<double>(count);
}

// ---- latency ----------------------------------------------------------------------

struct RelayLatencyResult {
  bench::Percentiles p;
  double cpu_ns_per_token = 0;
  double helpers_cpu_ns_per_token = 0;  // --with-env
};

RelayLatencyResult RelayLatency(const std::string& node_path, size_t streams, size_t tokens) {
  bench::Stamps stamps(streams, tokens);
  Clock::time_point start;  // set before the requests are released
  auto backend = Backend([&](const td::HttpRequest& r) {
    const size_t at = r.body.find("\"model\":\"");
    const size_t k = at == std::string::npos ? 0 : std::strtoul(r.body.c_str() + at + 9, nullptr, 10);
    return bench::TimedAnswer(k, streams, tokens, start, stamps);
  });
  Seen seen;
  Relay relay(node_path, streams, *backend, [&](std::string_view m) {
    seen.Count(m);
    size_t k = 0, i = 0;
    if (bench::ParseTimed(m, &k, &i) && k < streams && i < tokens) stamps.Received(k, i);
  });
  bench::SinkServer& sink = relay.sink;
  bench::NodeProcess& node = relay.node;
  // Every stream's request and headers are through long before its first
  // token is due.
  start = Clock::now() + std::chrono::milliseconds(1000);
  std::optional<SyscallCounter> syscalls;
  if (g_count_latency_syscalls) syscalls.emplace(node.pid());
  Recorder recorder(node.pid());
  HelpersCpu helpers(node.pid());
  const int64_t cpu_start = bench::CpuTimeNs(node.pid());
  sink.Release();
  seen.WaitForFinals(streams);
  const int64_t cpu = bench::CpuTimeNs(node.pid()) - cpu_start;
  const int64_t helpers_cpu = helpers.Elapsed();
  if (syscalls) {
    std::printf("  (node system calls per token: %.2f)\n",
                static_cast<double>(syscalls->Finish()) / static_cast<double>(streams * tokens));
  }
  if (seen.errors.load() != 0) Die("latency: the relay answered with errors");
  node.Kill();
  return {bench::Summarise(stamps.Latencies()),
          static_cast<double>(cpu) / static_cast<double>(streams * tokens),
          static_cast<double>(helpers_cpu) / static_cast<double>(streams * tokens)};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::string which = "all";
  uint64_t total = 200000;
  std::vector<std::string> nodes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--case" && i + 1 < argc) {
      which = argv[++i];
    } else if (a == "--perf-record" && i + 1 < argc) {
      g_record_to = argv[++i];
    } else if (a == "--latency-syscalls") {
      g_count_latency_syscalls = true;
    } else if (a == "--streams" && i + 1 < argc) {
      std::istringstream list(argv[++i]);
      for (std::string n; std::getline(list, n, ',');) {
        g_streams.push_back(std::strtoul(n.c_str(), nullptr, 10));
      }
    } else if (a == "--with-env" && i + 1 < argc) {
      g_with_env = argv[++i];
    } else if (a == "--tokens" && i + 1 < argc) {
      total = std::strtoull(argv[++i], nullptr, 10);
    } else {
      nodes.push_back(a);
    }
  }
  if (nodes.empty()) {
    std::fprintf(stderr,
                 "usage: relay_bench [--rounds N] [--case throughput|latency|syscalls|all] "
                 "[--tokens N] [--streams N[,N...]] [--perf-record FILE] [--latency-syscalls] "
                 "[--with-env NAME=VALUE] <talvoro-node> [<talvoro-node> ...]\n");
    return 2;
  }
  const bool all = which == "all";
  std::printf("load average at the start: %s\n", bench::LoadAverage().c_str());
  for (size_t n = 0; n < nodes.size(); ++n) std::printf("node %zu: %s\n", n, nodes[n].c_str());

  if (all || which == "throughput") {
    const std::vector<size_t> counts = StreamCounts({1, 64, 256});
    std::printf("\nthroughput: %llu tokens per case, %zu token lines per backend write; "
                "node CPU per token (ns), ratio to the bare writer, tokens/s\n",
                static_cast<unsigned long long>(total), kLinesPerWrite);
    std::map<std::string, std::vector<double>> med;
    for (int round = 1; round <= rounds; ++round) {
      const double bare = BareWriterCpu(total);
      const double beast = BeastWriterCpu(total);
      med["bare"].push_back(bare);
      med["beast"].push_back(beast);
      std::printf("round %d (load %s): bare writer %.0f ns/message (Beast's %.0f)\n", round,
                  bench::LoadAverage().c_str(), bare, beast);
      for (size_t n = 0; n < nodes.size(); ++n) {
        for (size_t s : counts) {
          const Throughput t = RelayThroughput(nodes[n], s, total, false);
          const std::string key = std::to_string(n) + "/" + std::to_string(s);
          med[key].push_back(t.cpu_ns_per_token);
          med[key + "r"].push_back(t.cpu_ns_per_token / bare);
          med[key + "h"].push_back(t.helpers_cpu_ns_per_token);
          std::printf("  node %zu, %3zu streams: %6.0f ns/token  %.2fx bare  %8.0f tokens/s\n", n,
                      s, t.cpu_ns_per_token, t.cpu_ns_per_token / bare, t.tokens_per_second);
          if (!g_with_env.empty()) {
            std::printf("    and %.0f ns/token in the processes with %s\n",
                        t.helpers_cpu_ns_per_token, g_with_env.c_str());
          }
        }
      }
    }
    std::printf("medians: bare writer %.0f ns/message (Beast's %.0f)\n", Median(med["bare"]),
                Median(med["beast"]));
    for (size_t n = 0; n < nodes.size(); ++n) {
      for (size_t s : counts) {
        const std::string key = std::to_string(n) + "/" + std::to_string(s);
        std::printf("  node %zu, %3zu streams: %6.0f ns/token, median ratio %.2fx bare\n", n, s,
                    Median(med[key]), Median(med[key + "r"]));
        if (!g_with_env.empty()) {
          std::printf("    and %.0f ns/token in the processes with %s\n", Median(med[key + "h"]),
                      g_with_env.c_str());
        }
      }
    }
  }

  if (all || which == "syscalls") {
    std::printf("\nsystem calls of the node per token (perf stat, raw_syscalls:sys_enter), "
                "load %s\n", bench::LoadAverage().c_str());
    for (size_t n = 0; n < nodes.size(); ++n) {
      for (size_t s : StreamCounts({1, 64, 256})) {
        const Throughput t = RelayThroughput(nodes[n], s, total, true);
        std::printf("  node %zu, %3zu streams: %.3f system calls per token\n", n, s,
                    t.syscalls_per_token);
      }
    }
  }

  if (all || which == "latency") {
    const size_t tokens = 200;
    const size_t line_size =
        td::chat::Event(td::chat::TokenChunk(bench::TokenText(255, 199))).size();
    std::printf("\nlatency: %zu tokens per stream, one %zu-byte line every %lld ms; "
                "p50 / p99 in us\n",
                tokens, line_size, static_cast<long long>(bench::kInterval.count()));
    for (size_t streams : StreamCounts({64, 256})) {
      std::map<std::string, std::vector<double>> med;
      for (int round = 1; round <= rounds; ++round) {
        const bench::Percentiles hop =
            bench::HopLatency(streams, tokens, line_size, false, kHopLead);
        const bench::Percentiles one =
            bench::HopLatency(streams, tokens, line_size, true, kHopLead);
        med["hop50"].push_back(hop.p50_us);
        med["hop99"].push_back(hop.p99_us);
        const bench::IntakeResult intake =
            bench::PacedIntake(streams, tokens, line_size, kHopLead);
        med["one50"].push_back(one.p50_us);
        med["one99"].push_back(one.p99_us);
        med["in50"].push_back(intake.p.p50_us);
        med["in99"].push_back(intake.p.p99_us);
        med["incpu"].push_back(intake.cpu_ns_per_token);
        std::printf("%3zu streams, round %d (load %s): hop %.0f / %.0f, one conn %.0f / %.0f, "
                    "one loop %.0f / %.0f at %.0f ns/token\n",
                    streams, round, bench::LoadAverage().c_str(), hop.p50_us, hop.p99_us,
                    one.p50_us, one.p99_us, intake.p.p50_us, intake.p.p99_us,
                    intake.cpu_ns_per_token);
        for (size_t n = 0; n < nodes.size(); ++n) {
          const RelayLatencyResult r = RelayLatency(nodes[n], streams, tokens);
          const std::string key = std::to_string(n);
          med[key + "p50"].push_back(r.p.p50_us);
          med[key + "p99"].push_back(r.p.p99_us);
          med[key + "r99"].push_back(r.p.p99_us / hop.p99_us);
          med[key + "s99"].push_back(r.p.p99_us / one.p99_us);
          med[key + "cpu"].push_back(r.cpu_ns_per_token);
          med[key + "hcpu"].push_back(r.helpers_cpu_ns_per_token);
          std::printf("  node %zu: %.0f / %.0f (p99 %.2fx hop, %.2fx one conn), "
                      "node CPU %.0f ns/token\n",
                      n, r.p.p50_us, r.p.p99_us, r.p.p99_us / hop.p99_us, r.p.p99_us / one.p99_us,
                      r.cpu_ns_per_token);
          if (!g_with_env.empty()) {
            std::printf("    and %.0f ns/token in the processes with %s\n",
                        r.helpers_cpu_ns_per_token, g_with_env.c_str());
          }
        }
      }
      std::printf("%3zu streams, medians: hop %.0f / %.0f, one conn %.0f / %.0f, "
                  "one loop %.0f / %.0f at %.0f ns/token\n",
                  streams, Median(med["hop50"]), Median(med["hop99"]), Median(med["one50"]),
                  Median(med["one99"]), Median(med["in50"]), Median(med["in99"]),
                  Median(med["incpu"]));
      for (size_t n = 0; n < nodes.size(); ++n) {
        const std::string key = std::to_string(n);
        std::printf("  node %zu: %.0f / %.0f, median p99 ratio %.2fx hop, %.2fx one conn; "
                    "CPU %.0f ns/token\n",
                    n, Median(med[key + "p50"]), Median(med[key + "p99"]), Median(med[key + "r99"]),
                    Median(med[key + "s99"]), Median(med[key + "cpu"]));
        if (!g_with_env.empty()) {
          std::printf("    and %.0f ns/token in the processes with %s\n", Median(med[key + "hcpu"]),
                      g_with_env.c_str());
        }
      }
    }
  }
  std::printf("\nload average at the end: %s\n", bench::LoadAverage().c_str());
  return 0;
}
