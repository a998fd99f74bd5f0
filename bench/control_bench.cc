// Control-channel throughput: messages written per second over one loopback
// connection, through Agent::send with 1 and with 64 concurrent senders, and
// through a bare WebSocket client (one writer, same message) as the yardstick.
//
//   control_bench [messages-per-case]
//
// Every case writes the same control message (a chat token, the most frequent
// message a busy node sends) and waits until the sink has read them all.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ws_peer.h"
#include "internal/agent/agent.h"
#include "internal/config/config.h"
#include "internal/json/json.h"

namespace {

using Clock = std::chrono::steady_clock;
using talvoro::bench::SinkServer;
namespace agent = talvoro::agent;
namespace json = talvoro::json;

json::Value TokenMessage() {
  json::Value msg = json::Value::object();
  msg["type"] = "realtime.chat.token";
  msg["requestId"] = "req-0123456789abcdef";
  msg["token"] = " hello";
  return msg;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs one connected agent against the sink and sends total messages split
// over senders threads. Returns messages per second.
double AgentCase(int senders, uint64_t total) {
  SinkServer sink;
  auto cfg = std::make_shared<talvoro::config::Config>();
  cfg->Node.APIURL = "http://127.0.0.1:" + std::to_string(sink.port());
  cfg->Node.NodeID = "bench";
  cfg->Node.MaxConcurrentJobs = 1;
  auto a = agent::Agent::New(cfg);
  auto ctx = std::make_shared<agent::Context>();
  std::thread runner([&] { (void)a->StartCtx(ctx); });
  sink.WaitForMessages(1);  // the greeting

  const json::Value msg = TokenMessage();
  const uint64_t per_sender = total / static_cast<uint64_t>(senders);
  const uint64_t expected = 1 + per_sender * static_cast<uint64_t>(senders);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i) {
    threads.emplace_back([&] {
      for (uint64_t n = 0; n < per_sender; ++n) {
        if (!a->send(msg)) {
          std::fprintf(stderr, "send failed\n");
          std::exit(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  sink.WaitForMessages(expected);
  double elapsed = Seconds(Clock::now() - start);
  ctx->Cancel();
  runner.join();
  return static_cast<double>(expected - 1) / elapsed;
}

double BareCase(uint64_t total) {
  SinkServer sink;
  const std::string text = json::Write(TokenMessage()) + "\n";
  auto start = Clock::now();
  uint64_t written = talvoro::bench::BareWrite(sink.port(), text, total);
  sink.WaitForMessages(written);
  double elapsed = Seconds(Clock::now() - start);
  if (written != total) {
    std::fprintf(stderr, "bare client wrote only %llu\n", static_cast<unsigned long long>(written));
    std::exit(1);
  }
  return static_cast<double>(total) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  if (total < 64) total = 64;
  std::printf("message: %zu bytes, %llu messages per case\n",
              json::Write(TokenMessage()).size() + 1, static_cast<unsigned long long>(total));
  double bare = BareCase(total);
  std::printf("bare websocket, 1 writer : %10.0f msg/s\n", bare);
  double one = AgentCase(1, total);
  std::printf("agent send, 1 sender     : %10.0f msg/s  (%.2f of bare)\n", one, one / bare);
  double many = AgentCase(64, total);
  std::printf("agent send, 64 senders   : %10.0f msg/s  (%.2f of bare)\n", many, many / bare);
  return 0;
}
