// Realtime chat relay: latency and throughput of the proxy, each next to a
// yardstick measured in the same run.
//
//   chat_bench [tokens-per-throughput-case [rounds [latency|throughput|metrics|history]]]
//
// Each case is run rounds times (default 3), yardstick and relay side by side
// in every round, and the median of the per-round ratios is reported: on a
// shared machine single runs scatter widely.
// Everything runs on loopback in this process: a scripted chat backend (the
// test suite's HTTP double), a connected Agent, and a WebSocket sink in the
// place of the API server. Requests are handed to RelayChat on threads of
// their own with Agent::send as the reply path, as readLoop's chat task does.
//
// Latency: the backend writes one "data:" line per token at a steady pace
// (every 10 ms per stream, streams out of phase); the time from just before
// that write to the sink holding the token message. Yardstick: one plain
// loopback TCP hop, a writer and a reader thread per stream writing a line
// of the same size at the same pace.
//
// Throughput: every stream's whole answer is ready at once; tokens relayed
// per second over the one control connection. Yardstick: Agent::send of the
// same token message on that connection (the control-message rate), from 1
// sender and from 64.
//
// Metrics: the throughput case with the node's metrics on and off, in
// alternating order round by round; the CPU time of the relaying threads
// (reading the backend, the stream reader, Agent::send) per token relayed.
//
// History: the same with the metrics on in both (as with --status-listen),
// the usage history off (the chat's report goes to a node without a
// recorder, as the proxy's does then) and on (a node with the history's
// writer on a store in a temporary directory, and the open chats' record),
// in alternating order; beside it, the CPU of recording and writing one
// chat's event, from the process's CPU clock, which the writer's thread
// spends once per chat.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency.h"
#include "bench/ws_peer.h"
#include "internal/agent/agent.h"
#include "internal/agent/realtime_proxy.h"
#include "internal/agent/usage.h"
#include "internal/history/writer.h"
#include "internal/config/config.h"
#include "internal/json/json.h"
#include "internal/metrics/metrics.h"
#include "tests/support/chat_backend.h"
#include "tests/support/http_double.h"

namespace {

namespace bench = talvoro::bench;
using bench::Clock;
using bench::kInterval;
using bench::Percentiles;
using bench::Stamps;
using bench::ThreadCpuNs;
using bench::TokenText;
using talvoro::bench::SinkOptions;
using talvoro::bench::SinkServer;
namespace agent = talvoro::agent;
namespace json = talvoro::json;
namespace td = talvoro::testing;

// From setting up the yardstick's connections to its first token.
constexpr std::chrono::milliseconds kHopLead{50};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "chat_bench: %s\n", why.c_str());
  std::exit(1);
}

// ---- the relay ------------------------------------------------------------------

// A connected agent writing to sink.
class Node {
 public:
  explicit Node(int sink_port) : cfg_(std::make_shared<talvoro::config::Config>()) {
    cfg_->Node.APIURL = "http://127.0.0.1:" + std::to_string(sink_port);
    cfg_->Node.NodeID = "bench";
    cfg_->Node.MaxConcurrentJobs = 1;
    agent_ = agent::Agent::New(cfg_);
    runner_ = std::thread([this] { (void)agent_->StartCtx(ctx_); });
  }
  ~Node() {
    ctx_->Cancel();
    runner_.join();
  }
  void SetBackend(const std::string& url) { cfg_->Realtime.BaseURL = url; }
  agent::Agent& agent() { return *agent_; }

  // Runs one chat request per model name, each on a thread of its own, and
  // waits for all of them. seen, when set, sees each reply before it is sent;
  // metrics, when set, counts as the node's relay does; cpu_ns, when set,
  // adds the CPU time of the relaying threads.
  // usage, when set, hears each reply and the chat's end, as the proxy's
  // node does (agent::ChatUsage).
  void Relay(const std::vector<std::string>& models,
             const std::function<void(const json::Value&)>& seen = nullptr,
             talvoro::metrics::Metrics* metrics = nullptr,
             std::atomic<int64_t>* cpu_ns = nullptr, agent::Node* usage = nullptr) {
    std::vector<std::thread> threads;
    for (size_t k = 0; k < models.size(); ++k) {
      threads.emplace_back([this, k, &models, &seen, metrics, cpu_ns, usage] {
        const int64_t cpu_start = ThreadCpuNs();
        const json::Value request = {{"type", "realtime.chat.request"},
                                     {"requestId", "req-" + std::to_string(10000 + k)},
                                     {"model", models[k]},
                                     {"messages", json::Value::array()}};
        std::optional<agent::ChatUsage> chat;
        if (usage) chat.emplace(*usage, request);
        agent::RelayChat(
            *cfg_, request,
            [this, &seen, &chat](const json::Value& m) {
              if (seen) seen(m);
              (void)agent_->send(m);
              if (chat) chat->Saw(m);
            },
            {}, {}, {}, metrics);
        chat.reset();
        if (cpu_ns) cpu_ns->fetch_add(ThreadCpuNs() - cpu_start);
      });
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::shared_ptr<talvoro::config::Config> cfg_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<agent::Context> ctx_ = std::make_shared<agent::Context>();
  std::thread runner_;
};

std::unique_ptr<td::HttpDouble> Backend(td::HttpHandler handler) {
  auto b = td::HttpDouble::Start(std::move(handler));
  if (!b) Die("backend: " + b.error().message());
  return std::move(*b);
}

// The relay's latency to the sink, and to the point where the proxy hands the
// token to Agent::send.
std::pair<Percentiles, Percentiles> RelayLatency(size_t streams, size_t tokens) {
  Stamps stamps(streams, tokens);
  SinkOptions opts;
  opts.on_message = [&](std::string_view m) {
    size_t k = 0, i = 0;
    if (bench::ParseTimed(m, &k, &i) && k < streams && i < tokens) stamps.Received(k, i);
  };
  SinkServer sink(std::move(opts));
  Node node(sink.port());
  sink.WaitForMessages(1);  // the greeting

  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(200);
  auto backend = Backend([&](const td::HttpRequest& r) {
    const size_t k = std::stoul(json::Value::parse(r.body)["model"].get<std::string>());
    return bench::TimedAnswer(k, streams, tokens, start, stamps);
  });
  node.SetBackend(backend->URL());
  std::vector<std::string> models;
  for (size_t k = 0; k < streams; ++k) models.push_back(std::to_string(k));
  node.Relay(models, [&](const json::Value& m) {
    size_t k = 0, i = 0;
    auto text = m.find("text");
    if (text != m.end() && bench::ParseTimed("\"text\":\"" + text->get<std::string>(), &k, &i) &&
        k < streams && i < tokens) {
      stamps.Relayed(k, i);
    }
  });
  sink.WaitForMessages(1 + streams * (tokens + 1));
  return {bench::Summarise(stamps.Latencies()), bench::Summarise(stamps.RelayedLatencies())};
}

const json::Value& TokenMessage() {
  static const json::Value msg = {{"requestId", "req-10000"},
                                  {"text", " hello"},
                                  {"type", "realtime.chat.token"}};
  return msg;
}

// Agent::send of a token message: the control-message rate.
double SendRate(int senders, uint64_t total) {
  SinkServer sink;
  Node node(sink.port());
  sink.WaitForMessages(1);
  const uint64_t per = total / static_cast<uint64_t>(senders);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&] {
      for (uint64_t n = 0; n < per; ++n) {
        if (!node.agent().send(TokenMessage())) Die("send failed");
      }
    });
  }
  for (auto& t : threads) t.join();
  sink.WaitForMessages(1 + per * static_cast<uint64_t>(senders));
  return static_cast<double>(per * static_cast<uint64_t>(senders)) / Seconds(Clock::now() - start);
}

// Tokens relayed per second, streams answers at once, total tokens in all.
// With cpu_ns, adds the relaying threads' CPU time to it.
double RelayRate(size_t streams, uint64_t total, talvoro::metrics::Metrics* metrics = nullptr,
                 std::atomic<int64_t>* cpu_ns = nullptr, agent::Node* usage = nullptr) {
  const size_t tokens = total / streams;
  std::string body;
  for (size_t i = 0; i < tokens; ++i) body += td::chat::Event(td::chat::TokenChunk(" hello"));
  body += td::chat::Event("[DONE]");

  SinkServer sink;
  Node node(sink.port());
  sink.WaitForMessages(1);
  // The answer goes out in 64 KiB pieces of the one prepared body, so that
  // the backend costs little more than its writes.
  auto backend = Backend([&](const td::HttpRequest&) {
    auto at = std::make_shared<size_t>(0);
    td::HttpResponse a;
    a.framing = td::BodyFraming::kClose;
    a.next_chunk = [&body, at]() -> std::optional<std::string> {
      if (*at >= body.size()) return std::nullopt;
      std::string piece = body.substr(*at, 64 * 1024);
      *at += piece.size();
      return piece;
    };
    return a;
  });
  node.SetBackend(backend->URL());
  const std::vector<std::string> models(streams, "m");
  const auto start = Clock::now();
  node.Relay(models, nullptr, metrics, cpu_ns, usage);
  sink.WaitForMessages(1 + streams * (tokens + 1));
  return static_cast<double>(streams * tokens) / Seconds(Clock::now() - start);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void LatencyRounds(int rounds) {
  const size_t line_size = td::chat::Event(td::chat::TokenChunk(TokenText(63, 299))).size();
  std::printf("latency: one data line of %zu bytes every %lld ms per stream; p50 / p99 in us\n",
              line_size, static_cast<long long>(kInterval.count()));
  for (const auto& [streams, tokens] : {std::pair<size_t, size_t>{1, 300}, {64, 100}}) {
    std::printf("%zu stream(s), %zu tokens each:\n", streams, tokens);
    std::printf("  round  hop (conn/stream)  hop (one conn)     relay              "
                "relay to send      ratio p50/p99 (conn/stream; one conn)\n");
    std::vector<double> r50, r99, s50, s99;
    for (int round = 1; round <= rounds; ++round) {
      const Percentiles hop = bench::HopLatency(streams, tokens, line_size, false, kHopLead);
      const Percentiles shared = bench::HopLatency(streams, tokens, line_size, true, kHopLead);
      const auto [relay, relayed] = RelayLatency(streams, tokens);
      r50.push_back(relay.p50_us / hop.p50_us);
      r99.push_back(relay.p99_us / hop.p99_us);
      s50.push_back(relay.p50_us / shared.p50_us);
      s99.push_back(relay.p99_us / shared.p99_us);
      std::printf("  %5d  %6.0f / %-9.0f %6.0f / %-9.0f %6.0f / %-9.0f %6.0f / %-9.0f"
                  "%.2f / %.2f; %.2f / %.2f\n",
                  round, hop.p50_us, hop.p99_us, shared.p50_us, shared.p99_us, relay.p50_us,
                  relay.p99_us, relayed.p50_us, relayed.p99_us, r50.back(), r99.back(),
                  s50.back(), s99.back());
    }
    std::printf("  median ratio p50 / p99: %.2f / %.2f against a connection per stream, "
                "%.2f / %.2f against one connection\n",
                Median(r50), Median(r99), Median(s50), Median(s99));
  }
}

void ThroughputRounds(int rounds, uint64_t total) {
  std::printf("throughput: %llu tokens per case, token message of %zu bytes; per second\n",
              static_cast<unsigned long long>(total), json::Write(TokenMessage()).size() + 1);
  std::printf("  round  send x1    send x64   relay x1   relay x64  relay x256  "
              "ratios (x1 to send x1, x64 and x256 to send x64)\n");
  std::vector<double> q1, q64, q256;
  for (int round = 1; round <= rounds; ++round) {
    const double send1 = SendRate(1, total);
    const double send64 = SendRate(64, total);
    const double relay1 = RelayRate(1, total);
    const double relay64 = RelayRate(64, total);
    const double relay256 = RelayRate(256, total);
    q1.push_back(relay1 / send1);
    q64.push_back(relay64 / send64);
    q256.push_back(relay256 / send64);
    std::printf("  %5d  %-10.0f %-10.0f %-10.0f %-10.0f %-11.0f %.2f  %.2f  %.2f\n", round, send1,
                send64, relay1, relay64, relay256, q1.back(), q64.back(), q256.back());
  }
  std::printf("  median ratios: %.2f (1 stream), %.2f (64 streams), %.2f (256 streams)\n",
              Median(q1), Median(q64), Median(q256));
}

// Rounds of a relay measured with something off and on, for 1 and 64
// streams, the order alternating round by round so that a drift of the
// machine's load weighs on both; measure(streams, on) gives the relaying
// CPU per token, ns.
void OffOnRounds(int rounds, const std::function<double(size_t, bool)>& measure) {
  for (const size_t streams : {size_t{1}, size_t{64}}) {
    std::printf("%zu stream(s):\n  round  order    off ns/tok  on ns/tok   on/off\n", streams);
    std::vector<double> ratios, offs, ons;
    for (int round = 1; round <= rounds; ++round) {
      double ns[2] = {0, 0};  // off, on
      const bool on_first = round % 2 == 0;
      for (int i = 0; i < 2; ++i) {
        const bool on = (i == 0) == on_first;
        ns[on ? 1 : 0] = measure(streams, on);
      }
      offs.push_back(ns[0]);
      ons.push_back(ns[1]);
      ratios.push_back(ns[1] / ns[0]);
      std::printf("  %5d  %-8s %-11.0f %-11.0f %.3f\n", round, on_first ? "on,off" : "off,on", ns[0],
                  ns[1], ratios.back());
    }
    std::printf("  median: off %.0f ns/token, on %.0f ns/token, median ratio on/off %.3f\n",
                Median(offs), Median(ons), Median(ratios));
  }
}

// Relaying CPU per token with the metrics off and on, order alternating.
void MetricsRounds(int rounds, uint64_t total) {
  std::printf("metrics cost: %llu tokens per case; CPU of the relaying threads per token, ns\n",
              static_cast<unsigned long long>(total));
  OffOnRounds(rounds, [&](size_t streams, bool on) {
    talvoro::metrics::Metrics metrics;
    std::atomic<int64_t> cpu{0};
    (void)RelayRate(streams, total, on ? &metrics : nullptr, &cpu);
    if (on && metrics.chat_tokens.value() != total / streams * streams) Die("tokens not counted");
    return static_cast<double>(cpu.load()) / static_cast<double>(total / streams * streams);
  });
  // The relay's own per-token metrics work (two clock readings, the batched
  // histogram and its flush test) alone, in a loop: a figure that the
  // machine's load barely moves.
  talvoro::metrics::Metrics metrics;
  constexpr int kLoop = 2000000;
  const int64_t cpu_start = ThreadCpuNs();
  {
    talvoro::metrics::Histogram::Batch batch(metrics.chat_token_relay);
    Clock::time_point last = Clock::now();
    for (int i = 0; i < kLoop; ++i) {
      const auto read = Clock::now();
      const auto written = Clock::now();
      batch.Observe(written - read);
      if (batch.pending() >= 64 || written - last >= std::chrono::milliseconds(250)) {
        metrics.chat_tokens.Inc(batch.pending());
        batch.Flush();
        last = written;
      }
    }
  }
  std::printf("the per-token metrics work alone: %.1f ns CPU per token\n",
              static_cast<double>(ThreadCpuNs() - cpu_start) / kLoop);
}

int64_t ProcessCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Relaying CPU per token with the usage history off and on (the metrics on
// in both), order alternating.
void HistoryRounds(int rounds, uint64_t total) {
  char tmpl[] = "/tmp/chat-bench-history-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  const std::string store = std::string(tmpl) + "/" + talvoro::history::kFileName;
  std::printf("history cost: %llu tokens per case; CPU of the relaying threads per token, ns\n",
              static_cast<unsigned long long>(total));
  OffOnRounds(rounds, [&](size_t streams, bool on) {
    talvoro::metrics::Metrics metrics;
    agent::Node usage(false);
    std::shared_ptr<talvoro::history::Writer> writer;
    if (on) {
      auto opened = talvoro::history::Writer::Open({.path = store});
      if (!opened) Die(opened.error().message());
      writer = std::move(*opened);
      usage.SetUsage(writer, std::make_shared<talvoro::history::Live>());
    }
    std::atomic<int64_t> cpu{0};
    (void)RelayRate(streams, total, &metrics, &cpu, &usage);
    if (writer) {
      writer->Flush();
      if (writer->failed() || writer->dropped() != 0) Die("events not written");
    }
    return static_cast<double>(cpu.load()) / static_cast<double>(total / streams * streams);
  });
  // The writer's side: one chat's event recorded, batched and written, per
  // event, on the process's CPU clock (this process does nothing else then).
  {
    auto opened = talvoro::history::Writer::Open({.path = store});
    if (!opened) Die(opened.error().message());
    constexpr int kEvents = 20000;
    const int64_t cpu_start = ProcessCpuNs();
    for (int i = 0; i < kEvents; ++i) {
      talvoro::history::Event e;
      e.kind = talvoro::history::Kind::kChat;
      e.ok = true;
      e.subject = "req-" + std::to_string(i);
      e.detail = "m";
      e.tokens = 1000;
      (*opened)->Record(std::move(e));
      if (i % 1000 == 999) (*opened)->Flush();  // batches of 1000, as a busy second gives
    }
    (*opened)->Flush();
    std::printf("one event recorded and written: %.0f ns CPU (the process's), once per chat\n",
                static_cast<double>(ProcessCpuNs() - cpu_start) / kEvents);
  }
  // The relay's own per-token history work (agent::ChatUsage::Saw: is the
  // reply a token, and one relaxed addition to the open chats' tokens) alone,
  // in a loop.
  {
    agent::Node usage(false);
    usage.SetUsage(nullptr, std::make_shared<talvoro::history::Live>());
    const json::Value request = {{"requestId", "r"}, {"model", "m"}};
    const json::Value token = {{"requestId", "r"}, {"text", " hello"}, {"type", "realtime.chat.token"}};
    constexpr int kLoop = 2000000;
    agent::ChatUsage chat(usage, request);
    const int64_t cpu_start = ThreadCpuNs();
    for (int i = 0; i < kLoop; ++i) chat.Saw(token);
    std::printf("the per-token history work alone: %.1f ns CPU per token\n",
                static_cast<double>(ThreadCpuNs() - cpu_start) / kLoop);
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  if (only == "metrics") {
    MetricsRounds(rounds, std::max<uint64_t>(total, 256));
    return 0;
  }
  if (only == "history") {
    HistoryRounds(rounds, std::max<uint64_t>(total, 256));
    return 0;
  }
  if (only != "throughput") LatencyRounds(rounds);
  if (only != "latency") ThroughputRounds(rounds, std::max<uint64_t>(total, 256));
  return 0;
}
