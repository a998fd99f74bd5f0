// Whether a node gives its memory, threads and descriptors back after a
// burst of work: each burst's settled figures next to the same node's own
// fresh idle figures (the yardstick), in the same run.
//
//   burst_memory <path-to-talvoro-node> [runs] [streams] [jobs] [chats]
//                                        (default: 1 512 1000 10000)
//
// Per run, one fresh `talvoro-node start` (grid and realtime, 8 job slots)
// against the tests' API server stand-in, which reads every message, and a
// scripted chat backend on loopback; `docker` is the fake one of
// tests/support, first on the node's PATH. In turn:
//   idle     connected, settled: the yardstick;
//   streams  that many chat requests at once, each answered with one token
//            and then held open; figures while all are open, then each
//            stream ends ([DONE]);
//   jobs     that many grid jobs assigned at once (a fake docker that exits
//            at once);
//   chats    that many short chats (one token and [DONE]), 256 at a time.
// After each burst: once the node is back to its idle thread and descriptor
// counts (at most 30 s), 2 s more, then Rss and Anonymous from
// /proc/<pid>/smaps_rollup, threads and descriptors; and the same 11 s
// later, after the node's next heartbeat.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/node_process.h"
#include "tests/support/api_server_double.h"
#include "tests/support/chat_backend.h"
#include "tests/support/http_double.h"

namespace {

namespace td = talvoro::testing;
namespace bench = talvoro::bench;
using namespace std::chrono_literals;

constexpr int kSlots = 8;
constexpr int kChatWave = 256;
const std::string kFakeDockerDir = TALVORO_FAKE_DOCKER_DIR;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "burst_memory: %s\n", why.c_str());
  std::exit(1);
}

// Holds the streams of a burst open after their first token.
class Gate {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

struct Figures {
  long rss = 0;
  long anon = 0;
  size_t threads = 0;
  size_t fds = 0;
};

Figures Read(pid_t pid) {
  auto kb = bench::SmapsRollup(pid);
  return {kb["Rss"], kb["Anonymous"], bench::Threads(pid), bench::OpenFds(pid)};
}

class Run {
 public:
  Run(const std::string& binary, Gate& gate) : gate_(gate) {
    auto backend = td::HttpDouble::Start([this](const td::HttpRequest&) {
      td::HttpResponse a = td::chat::Streamed({});
      a.next_chunk = [this, step = 0]() mutable -> std::optional<std::string> {
        switch (step++) {
          case 0:
            return td::chat::Event(td::chat::TokenChunk("hello"));
          case 1:
            gate_.Wait();
            return td::chat::Event("[DONE]");
          default:
            return std::nullopt;
        }
      };
      return a;
    });
    if (!backend) Die("backend: " + backend.error().message());
    backend_ = std::move(*backend);
    auto server = td::ApiServerDouble::Start();
    if (!server) Die("server: " + server.error().message());
    server_ = std::move(*server);

    bench::NodeConfig cfg;
    cfg.api_port = server_->port();
    cfg.modes = "[grid, realtime]";
    cfg.realtime_base_url = backend_->URL() + "/v1";
    cfg.extra_node_yaml = "maxConcurrentJobs: " + std::to_string(kSlots) + "\n";
    const char* path = std::getenv("PATH");
    bench::SpawnOptions spawn;
    spawn.env = {"PATH=" + kFakeDockerDir + ":" + (path != nullptr ? path : "/usr/bin:/bin")};
    node_ = std::make_unique<bench::NodeProcess>(binary, cfg, spawn);
    peer_ = server_->WaitForPeer(0, 30s);
    if (!peer_ || !peer_->WaitForMessages(1, 30s)) Die("no greeting");
    expected_ = 1;
  }

  pid_t pid() const { return node_->pid(); }

  void Chats(int first, int count) {
    for (int k = first; k < first + count; ++k) {
      peer_->SendText(R"({"type":"realtime.chat.request","requestId":"r)" + std::to_string(k) +
                      R"(","model":"m","messages":[{"role":"user","content":"hi"}]})");
    }
  }
  // Waits for n more messages from the node.
  void Expect(size_t n) {
    expected_ += n;
    if (!peer_->WaitForMessages(expected_, 10min)) Die("the node did not answer everything");
  }
  // Every message so far of the given type.
  size_t Count(const std::string& type) const {
    size_t n = 0;
    const std::string key = "\"type\":\"" + type + "\"";
    for (const auto& m : peer_->Messages()) {
      if (m.data.find(key) != std::string::npos) ++n;
    }
    return n;
  }
  void Jobs(int count) {
    for (int k = 0; k < count; ++k) {
      peer_->SendText(R"({"type":"job.assign","job":{"id":"job-)" + std::to_string(k) +
                      R"(","type":"echo.v1","inputJson":{"text":"hello"}}})");
    }
  }

  // Back to the idle counts (or 30 s), then 2 s more; and 11 s after
  // that, past the node's next heartbeat (every 10 s).
  std::pair<Figures, Figures> Settled(const Figures& idle) const {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      const Figures now = Read(pid());
      if (now.threads <= idle.threads && now.fds <= idle.fds) break;
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(2s);
    const Figures soon = Read(pid());
    std::this_thread::sleep_for(11s);
    return {soon, Read(pid())};
  }

 private:
  Gate& gate_;
  std::unique_ptr<td::HttpDouble> backend_;
  std::unique_ptr<td::ApiServerDouble> server_;
  std::unique_ptr<bench::NodeProcess> node_;
  std::shared_ptr<td::Peer> peer_;
  size_t expected_ = 0;
};

void Print(const std::string& what, const Figures& f, const Figures& idle);

void Print(const std::string& what, const std::pair<Figures, Figures>& settled,
           const Figures& idle) {
  Print(what + ", 2 s", settled.first, idle);
  Print(what + ", 13 s", settled.second, idle);
}

void Print(const std::string& what, const Figures& f, const Figures& idle) {
  std::printf("  %-26s Rss %6ld KiB (%+6ld, %+5.1f%%)  Anonymous %6ld KiB (%+6ld, %+5.1f%%)  "
              "threads %3zu  descriptors %3zu\n",
              what.c_str(), f.rss, f.rss - idle.rss,
              100.0 * static_cast<double>(f.rss - idle.rss) / static_cast<double>(idle.rss), f.anon,
              f.anon - idle.anon,
              100.0 * static_cast<double>(f.anon - idle.anon) / static_cast<double>(idle.anon),
              f.threads, f.fds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: burst_memory <talvoro-node> [runs] [streams] [jobs] [chats]\n");
    return 2;
  }
  const std::string binary = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 1;
  const int streams = argc > 3 ? std::atoi(argv[3]) : 512;
  const int jobs = argc > 4 ? std::atoi(argv[4]) : 1000;
  const int chats = argc > 5 ? std::atoi(argv[5]) : 10000;

  std::printf("node %s; %d streams, %d jobs (%d slots), %d chats (%d at a time); "
              "load average %s\n",
              binary.c_str(), streams, jobs, kSlots, chats, kChatWave,
              bench::LoadAverage().c_str());
  for (int r = 1; r <= runs; ++r) {
    Gate gate;
    Run run(binary, gate);
    std::this_thread::sleep_for(3s);
    const Figures idle = Read(run.pid());
    std::printf("run %d\n", r);
    Print("idle (yardstick)", idle, idle);

    gate.Close();
    run.Chats(0, streams);
    run.Expect(static_cast<size_t>(streams));  // a token each
    std::this_thread::sleep_for(2s);
    Print("streams open", Read(run.pid()), idle);
    gate.Open();
    run.Expect(static_cast<size_t>(streams));  // done each
    Print("after the streams", run.Settled(idle), idle);

    run.Jobs(jobs);
    run.Expect(3 * static_cast<size_t>(jobs));  // accepted, started, completed
    Print("after the jobs", run.Settled(idle), idle);

    for (int sent = 0; sent < chats; sent += kChatWave) {
      const int wave = std::min(kChatWave, chats - sent);
      run.Chats(streams + sent, wave);
      run.Expect(2 * static_cast<size_t>(wave));  // a token and done each
    }
    Print("after the chats", run.Settled(idle), idle);

    if (run.Count("job.completed") != static_cast<size_t>(jobs) ||
        run.Count("realtime.chat.done") != static_cast<size_t>(streams + chats)) {
      Die("not every job completed or not every chat ended with done");
    }
  }
  std::printf("load average at the end %s\n", bench::LoadAverage().c_str());
  return 0;
}
