// Resident memory of open, idle chat streams in a running node.
//
//   chat_memory <path-to-talvoro-node> [streams...]     (default: 64 256)
//
// For each count: starts `talvoro-node start` against a loopback sink that
// stands in for the API server and a chat backend that answers every request
// with its headers and one token and then stays silent. Reads
// /proc/<pid>/smaps_rollup of the connected node before the requests (the
// yardstick: the same node, idle) and once every stream has relayed its
// token, and prints the difference per stream.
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
#include "bench/ws_peer.h"
#include "tests/support/chat_backend.h"
#include "tests/support/http_double.h"

namespace {

namespace td = talvoro::testing;

// Holds every answer open after its first token until the end of the run.
class Hold {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

void Measure(const std::string& node_path, int streams) {
  Hold hold;
  auto backend = td::HttpDouble::Start([&hold](const td::HttpRequest&) {
    auto sent = std::make_shared<bool>(false);
    td::HttpResponse a = td::chat::Streamed({});
    a.next_chunk = [&hold, sent]() -> std::optional<std::string> {
      if (!*sent) {
        *sent = true;
        return td::chat::Event(td::chat::TokenChunk("hello"));
      }
      hold.Wait();
      return std::nullopt;
    };
    return a;
  });
  if (!backend) {
    std::fprintf(stderr, "backend: %s\n", backend.error().message().c_str());
    std::exit(1);
  }

  std::atomic<int> tokens{0};
  talvoro::bench::SinkOptions opts;
  opts.on_message = [&tokens](std::string_view m) {
    if (m.find("\"realtime.chat.token\"") != std::string_view::npos) ++tokens;
  };
  for (int k = 0; k < streams; ++k) {
    opts.after_greeting.push_back(R"({"type":"realtime.chat.request","requestId":"r)" +
                                  std::to_string(k) +
                                  R"(","model":"m","messages":[{"role":"user","content":"hi"}]})");
  }
  talvoro::bench::SinkServer sink(std::move(opts));

  talvoro::bench::NodeConfig cfg;
  cfg.api_port = sink.port();
  cfg.realtime_base_url = (*backend)->URL() + "/v1";
  talvoro::bench::NodeProcess node(node_path, cfg);
  sink.WaitForMessages(1);  // the greeting: connected, realtime requests not yet sent
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto idle = talvoro::bench::SmapsRollup(node.pid());
  const int idle_threads = static_cast<int>(talvoro::bench::Threads(node.pid()));

  sink.Release();
  while (tokens < streams) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto open = talvoro::bench::SmapsRollup(node.pid());
  const int open_threads = static_cast<int>(talvoro::bench::Threads(node.pid()));

  hold.Release();
  node.Kill();

  const auto per = [&](const char* key) {
    return static_cast<double>(open[key] - idle[key]) / streams;
  };
  std::printf("%4d streams: node idle Rss %6ld KiB, Anonymous %6ld KiB (%d threads); "
              "with the streams Rss %6ld KiB, Anonymous %6ld KiB (%d threads)\n",
              streams, idle["Rss"], idle["Anonymous"], idle_threads, open["Rss"],
              open["Anonymous"], open_threads);
  std::printf("              per open stream: Rss %.1f KiB, Anonymous %.1f KiB "
              "(the line buffer alone, if written, would be 1024 KiB)\n",
              per("Rss"), per("Anonymous"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: chat_memory <talvoro-node> [streams...]\n");
    return 2;
  }
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {64, 256};
  for (int streams : counts) Measure(argv[1], streams);
  return 0;
}
