// Idle memory of a connected node, next to a do-nothing program that links
// the same libraries.
//
//   idle_memory [--with-env NAME=VALUE] <path-to-talvoro-node> <path-to-do_nothing>
//
// Starts a loopback sink server, writes a configuration file pointing at it,
// starts `talvoro-node start`, waits until the node has connected and greeted,
// lets it settle, and reads /proc/<pid>/smaps_rollup of both programs.
//
// --with-env also reads the memory of every other process whose environment
// holds NAME=VALUE while the node idles: for a node run under Wine (a script
// that sets WINEPREFIX and execs wine64 with the .exe, so the pid stays the
// node's), the wineserver and Wine's own services of that prefix.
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
  std::string with_env;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--with-env" && i + 1 < argc) {
      with_env = argv[++i];
    } else {
      args.push_back(a);
    }
  }
  if (args.size() != 2) {
    std::fprintf(stderr,
                 "usage: idle_memory [--with-env NAME=VALUE] <talvoro-node> <do_nothing>\n");
    return 2;
  }
  talvoro::bench::SinkServer sink;
  char dir_template[] = "/tmp/idle-memory-XXXXXX";
  std::string dir = mkdtemp(dir_template);
  std::string config = dir + "/talvoro-node.yaml";
  talvoro::bench::NodeConfig cfg;
  cfg.api_port = sink.port();
  std::ofstream(config) << talvoro::bench::NodeConfigYaml(cfg, dir + "/work");

  pid_t node = talvoro::bench::Spawn({args[0], "start", "--config", config});
  sink.WaitForMessages(1);  // the greeting: the node is connected
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto node_kb = talvoro::bench::SmapsRollup(node);
  std::map<pid_t, std::string> helpers;
  std::map<pid_t, std::map<std::string, long>> helpers_kb;
  if (!with_env.empty()) {
    helpers = talvoro::bench::ProcessesWithEnv(with_env, node);
    for (const auto& [pid, name] : helpers) helpers_kb[pid] = talvoro::bench::SmapsRollup(pid);
  }
  pid_t base = talvoro::bench::Spawn({args[1]});
  pid_t base_init = talvoro::bench::Spawn({args[1], "init"});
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
  if (!with_env.empty()) {
    // Pss shares each page among the processes that map it, so the sum does
    // not count the libraries they share several times over.
    long rss = 0, pss = 0, anon = 0;
    for (const auto& [pid, name] : helpers) {
      auto& kb = helpers_kb[pid];
      std::printf("  %-16s Rss %6ld KiB  Pss %6ld KiB  Anonymous %6ld KiB  (pid %d)\n",
                  name.c_str(), kb["Rss"], kb["Pss"], kb["Anonymous"], static_cast<int>(pid));
      rss += kb["Rss"];
      pss += kb["Pss"];
      anon += kb["Anonymous"];
    }
    std::printf("%zu other processes with %s: Rss %ld KiB, Pss %ld KiB, Anonymous %ld KiB; "
                "node Pss %ld KiB\n",
                helpers.size(), with_env.c_str(), rss, pss, anon, node_kb["Pss"]);
  }
  if (base_kb["Rss"] > 0 && base_init_kb["Rss"] > 0) {
    std::printf("Rss ratio node/do_nothing: %.2f; node/do_nothing init: %.2f; "
                "node anonymous memory: %.2f MiB\n",
                static_cast<double>(node_kb["Rss"]) / static_cast<double>(base_kb["Rss"]),
                static_cast<double>(node_kb["Rss"]) / static_cast<double>(base_init_kb["Rss"]),
                static_cast<double>(node_kb["Anonymous"]) / 1024.0);
  }
  return 0;
}
