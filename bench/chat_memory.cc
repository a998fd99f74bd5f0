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
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ws_peer.h"
#include "tests/support/chat_backend.h"
#include "tests/support/http_double.h"
#include "tests/support/proc_counts.h"

extern char** environ;

namespace {

namespace td = talvoro::testing;

std::map<std::string, long> Rollup(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::map<std::string, long> kb;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    if (fields >> key >> value && !key.empty() && key.back() == ':') {
      key.pop_back();
      kb[key] = value;
    }
  }
  return kb;
}

pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  return pid;
}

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

  char dir_template[] = "/tmp/chat-memory-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string config = dir + "/talvoro-node.yaml";
  std::ofstream(config) << "node:\n    name: bench\n    apiUrl: http://127.0.0.1:" << sink.port()
                        << "\n    nodeId: bench-node\n    nodeKey: k\n    modes: [grid]\n"
                        << "    workingDir: " << dir << "/work\n"
                        << "realtime:\n    baseUrl: " << (*backend)->URL() << "/v1\n";

  const pid_t node = Spawn({node_path, "start", "--config", config});
  sink.WaitForMessages(1);  // the greeting: connected, realtime requests not yet sent
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto idle = Rollup(node);
  const int idle_threads = static_cast<int>(talvoro::testing::Threads(node));

  sink.Release();
  while (tokens < streams) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto open = Rollup(node);
  const int open_threads = static_cast<int>(talvoro::testing::Threads(node));

  hold.Release();
  kill(node, SIGKILL);
  waitpid(node, nullptr, 0);
  std::remove(config.c_str());
  rmdir(dir.c_str());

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
