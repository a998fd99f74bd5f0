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

// The process's CPU time and that of its waited-for children, in ns, from
// /proc/<pid>/stat (utime, stime, cutime, cstime).
int64_t TreeCpuNs(pid_t pid) {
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
  for (int i = 11; i <= 14; ++i) ticks += std::stoll(f[static_cast<std::size_t>(i)]);
  return ticks * tick_ns;
}

struct Figures {
  double cpu_ms_per_min = 0;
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
  const int64_t cpu0 = TreeCpuNs(node.pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const int64_t cpu1 = TreeCpuNs(node.pid());
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 60.0;
  auto kb = tb::SmapsRollup(node.pid());
  Figures f;
  f.cpu_ms_per_min = static_cast<double>(cpu1 - cpu0) / 1e6 / minutes;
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

  const std::string all_node = "limits:\n    maxGpuTempC: 80\n    maxPowerWatts: 300\n";
  const std::string all_top =
      "owner:\n"
      "  schedule:\n"
      "    - days: [mon, tue, wed, thu, fri, sat, sun]\n"
      "      from: \"00:00\"\n"
      "      to: \"24:00\"\n"
      "  backOff:\n"
      "    programs: [game.exe, kdenlive, blender]\n"
      "    cpuPercent: 95\n";

  std::printf("idle %d s per run, load before: %s\n", seconds, tb::LoadAverage().c_str());
  std::printf("%-8s %-14s %14s %10s %10s %8s\n", "round", "watchers", "CPU ms/min", "Rss KiB",
              "Anon KiB", "threads");
  for (int r = 1; r <= rounds; ++r) {
    const Figures none = Measure(binary, "", "", path, seconds);
    std::printf("%-8d %-14s %14.1f %10ld %10ld %8zu\n", r, "none", none.cpu_ms_per_min,
                none.rss_kib, none.anon_kib, none.threads);
    const Figures all = Measure(binary, all_node, all_top, fake_dir + ":" + path, seconds);
    std::printf("%-8d %-14s %14.1f %10ld %10ld %8zu\n", r, "all on", all.cpu_ms_per_min,
                all.rss_kib, all.anon_kib, all.threads);
    std::fflush(stdout);
  }
  std::printf("load after: %s\n", tb::LoadAverage().c_str());
  std::remove((dir + "/answer.csv").c_str());
  ::rmdir(dir.c_str());
  return 0;
}
