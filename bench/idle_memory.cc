// Idle memory of a connected node, next to a do-nothing program that links
// the same libraries.
//
//   idle_memory <path-to-talvoro-node> <path-to-do_nothing>
//
// Starts a loopback sink server, writes a configuration file pointing at it,
// starts `talvoro-node start`, waits until the node has connected and greeted,
// lets it settle, and reads /proc/<pid>/smaps_rollup of both programs.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/node_process.h"
#include "bench/ws_peer.h"

namespace {

void Stop(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

void Print(const char* name, const std::map<std::string, long>& kb) {
  auto get = [&](const char* k) {
    auto it = kb.find(k);
    return it == kb.end() ? 0L : it->second;
  };
  std::printf("%-16s Rss %6ld KiB  Anonymous %6ld KiB  Private %6ld KiB  Shared %6ld KiB\n",
              name, get("Rss"), get("Anonymous"), get("Private_Clean") + get("Private_Dirty"),
              get("Shared_Clean") + get("Shared_Dirty"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: idle_memory <talvoro-node> <do_nothing>\n");
    return 2;
  }
  talvoro::bench::SinkServer sink;
  char dir_template[] = "/tmp/idle-memory-XXXXXX";
  std::string dir = mkdtemp(dir_template);
  std::string config = dir + "/talvoro-node.yaml";
  talvoro::bench::NodeConfig cfg;
  cfg.api_port = sink.port();
  std::ofstream(config) << talvoro::bench::NodeConfigYaml(cfg, dir + "/work");

  pid_t node = talvoro::bench::Spawn({argv[1], "start", "--config", config});
  sink.WaitForMessages(1);  // the greeting: the node is connected
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto node_kb = talvoro::bench::SmapsRollup(node);
  pid_t base = talvoro::bench::Spawn({argv[2]});
  pid_t base_init = talvoro::bench::Spawn({argv[2], "init"});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto base_kb = talvoro::bench::SmapsRollup(base);
  auto base_init_kb = talvoro::bench::SmapsRollup(base_init);
  Stop(node);
  Stop(base);
  Stop(base_init);
  std::remove(config.c_str());
  rmdir(dir.c_str());

  Print("talvoro-node", node_kb);
  Print("do_nothing", base_kb);
  Print("do_nothing init", base_init_kb);
  if (base_kb["Rss"] > 0 && base_init_kb["Rss"] > 0) {
    std::printf("Rss ratio node/do_nothing: %.2f; node/do_nothing init: %.2f; "
                "node anonymous memory: %.2f MiB\n",
                static_cast<double>(node_kb["Rss"]) / static_cast<double>(base_kb["Rss"]),
                static_cast<double>(node_kb["Rss"]) / static_cast<double>(base_init_kb["Rss"]),
                static_cast<double>(node_kb["Anonymous"]) / 1024.0);
  }
  return 0;
}
