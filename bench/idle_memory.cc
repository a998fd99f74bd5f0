// Idle memory of a connected node, next to a do-nothing program that links
// the same libraries.
//
//   idle_memory <path-to-talvoro-node> <path-to-do_nothing>
//
// Starts a loopback sink server, writes a configuration file pointing at it,
// starts `talvoro-node start`, waits until the node has connected and greeted,
// lets it settle, and reads /proc/<pid>/smaps_rollup of both programs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ws_peer.h"

extern char** environ;

namespace {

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
  // The node's log lines are not wanted here.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  return pid;
}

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
  std::ofstream(config) << "node:\n    name: bench\n    apiUrl: http://127.0.0.1:" << sink.port()
                        << "\n    nodeId: bench-node\n    nodeKey: k\n    modes: [grid]\n"
                        << "    workingDir: " << dir << "/work\n";

  pid_t node = Spawn({argv[1], "start", "--config", config});
  sink.WaitForMessages(1);  // the greeting: the node is connected
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto node_kb = Rollup(node);
  pid_t base = Spawn({argv[2]});
  pid_t base_init = Spawn({argv[2], "init"});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto base_kb = Rollup(base);
  auto base_init_kb = Rollup(base_init);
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
