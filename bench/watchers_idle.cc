// The cost of the owner's watchers on an idle node: `talvoro-node start`
// connected and idle, once with no owner setting and once with every
// watcher on (a schedule, both GPU limits with the fake nvidia-smi on
// PATH, a list of programs to back off for and a processor share), each
// for the same time: CPU time per minute (the node's own and that of the
// children it waited for: the nvidia-smi runs) and the memory it holds.
//
//   watchers_idle <talvoro-node> <fake-nvidia-smi-dir> [seconds=120] [rounds=3]
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/node_process.h"
#include "bench/ws_peer.h"

namespace {

namespace tb = talvoro::bench;

// The CPU time of the children the process waited for (the nvidia-smi
// runs), in ns, from /proc/<pid>/stat (cutime, cstime: clock ticks).
int64_t ChildrenCpuNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  if (f.size() < 15) return -1;
  const int64_t tick_ns = 1000000000 / ::sysconf(_SC_CLK_TCK);
  int64_t ticks = 0;
  for (int i = 13; i <= 14; ++i) ticks += std::stoll(f[static_cast<std::size_t>(i)]);
  return ticks * tick_ns;
}

struct Figures {
  double cpu_ms_per_min = 0;       // the node's own threads
  double children_ms_per_min = 0;  // the programs it ran and waited for
  long rss_kib = 0;
  long anon_kib = 0;
  std::size_t threads = 0;
};

Figures Measure(const std::string& binary, const std::string& node_yaml,
                const std::string& top_yaml, const std::string& path, int seconds) {
  tb::SinkServer sink;
  tb::NodeConfig cfg;
  cfg.api_port = sink.port();
  cfg.extra_node_yaml = node_yaml;
  cfg.extra_yaml = top_yaml;
  tb::SpawnOptions options;
  options.env = {"PATH=" + path};
  tb::NodeProcess node(binary, cfg, options);
  sink.WaitForMessages(1);
  // Settled: the greeting is out, the watchers made their first looks.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const int64_t cpu0 = tb::CpuTimeNs(node.pid());
  const int64_t children0 = ChildrenCpuNs(node.pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const int64_t cpu1 = tb::CpuTimeNs(node.pid());
  const int64_t children1 = ChildrenCpuNs(node.pid());
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 60.0;
  auto kb = tb::SmapsRollup(node.pid());
  Figures f;
  f.cpu_ms_per_min = static_cast<double>(cpu1 - cpu0) / 1e6 / minutes;
  f.children_ms_per_min = static_cast<double>(children1 - children0) / 1e6 / minutes;
  f.rss_kib = kb["Rss"];
  f.anon_kib = kb["Anonymous"];
  f.threads = tb::Threads(node.pid());
  node.Stop();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: watchers_idle <talvoro-node> <fake-nvidia-smi-dir> [seconds] [rounds]\n");
    return 2;
  }
  const std::string binary = argv[1];
  const std::string fake_dir = argv[2];
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 120;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  const char* path_env = std::getenv("PATH");
  const std::string path = path_env != nullptr ? path_env : "/usr/bin:/bin";

  // The fake's answer: two GPUs well under both limits.
  char answer_template[] = "/tmp/watchers-idle-XXXXXX";
  const std::string dir = ::mkdtemp(answer_template);
  std::ofstream(dir + "/answer.csv") << "0, 45, 60.00, 250.00\n1, 47, 65.00, 250.00\n";
  setenv("FAKE_NVIDIA_SMI_ANSWER", (dir + "/answer.csv").c_str(), 1);

  const std::string gpu_node = "limits:\n    maxGpuTempC: 80\n    maxPowerWatts: 300\n";
  const std::string schedule =
      "  schedule:\n"
      "    - days: [mon, tue, wed, thu, fri, sat, sun]\n"
      "      from: \"00:00\"\n"
      "      to: \"24:00\"\n";
  const std::string programs = "  backOff:\n    programs: [game.exe, kdenlive, blender]\n";
  const std::string cpu = "  backOff:\n    cpuPercent: 95\n";
  const std::string both =
      "  backOff:\n    programs: [game.exe, kdenlive, blender]\n    cpuPercent: 95\n";
  struct Case {
    const char* name;
    std::string node_yaml;
    std::string top_yaml;
  };
  const std::vector<Case> cases = {
      {"none", "", ""},
      {"schedule", "", "owner:\n" + schedule},
      {"GPU limits", gpu_node, ""},
      {"programs", "", "owner:\n" + programs},
      {"cpuPercent", "", "owner:\n" + cpu},
      {"all on", gpu_node, "owner:\n" + schedule + both},
  };

  std::printf("idle %d s per run, load before: %s\n", seconds, tb::LoadAverage().c_str());
  std::printf("%-6s %-12s %12s %16s %10s %10s %8s\n", "round", "watchers", "node ms/min",
              "children ms/min", "Rss KiB", "Anon KiB", "threads");
  for (int r = 1; r <= rounds; ++r) {
    for (const Case& c : cases) {
      const Figures f = Measure(binary, c.node_yaml, c.top_yaml, fake_dir + ":" + path, seconds);
      std::printf("%-6d %-12s %12.2f %16.1f %10ld %10ld %8zu\n", r, c.name, f.cpu_ms_per_min,
                  f.children_ms_per_min, f.rss_kib, f.anon_kib, f.threads);
      std::fflush(stdout);
    }
  }
  std::printf("load after: %s\n", tb::LoadAverage().c_str());
  std::remove((dir + "/answer.csv").c_str());
  ::rmdir(dir.c_str());
  return 0;
}
