// Grid jobs through the real node process, each round next to a yardstick
// measured in the same run.
//
//   grid_node <path-to-talvoro-node>... [jobs] [rounds]     (default: 1000 3)
//
// With more than one node (a build before a change and one after, say),
// each round runs every node, each beside the same round's yardstick.
//
// The node: `talvoro-node start` with 8 job slots, connected to a loopback
// sink that stands in for the API server, reads every message, and assigns
// the jobs all at once after the greeting; `docker` is the fake one of
// tests/support (a static program that reads input.json, writes an
// output.json and exits at once), first on the node's PATH. Timed from the
// assignments to the last job.completed the sink has read.
//
// The yardstick: 8 threads of this program, each spawning the same fake
// docker with the same 22 arguments (a directory of its own holding an
// input.json) and waiting for it, jobs/8 times, nothing else around it.
//
// The two alternate in each round (which goes first alternates too), so
// that both meet the same load of the shared machine. Besides the wall
// time per job, the CPU time per job of the node process itself (its
// workers excluded) and of the workers is printed, against the yardstick's
// spawning threads and its workers: where the difference goes.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/node_process.h"
#include "bench/ws_peer.h"
#include "internal/agent/grid_job.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSlots = 8;
const std::string kFakeDockerDir = TALVORO_FAKE_DOCKER_DIR;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "grid_node: %s\n", why.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time, in µs, of the children a process has waited for
// (/proc/<pid>/stat: cutime and cstime).
double ChildrenCpuUs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
  }
  long long cutime = 0, cstime = 0;
  rest >> cutime >> cstime;
  return 1e6 * static_cast<double>(cutime + cstime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double UsOf(const timeval& tv) { return 1e6 * static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec); }

struct Figures {
  double wall_us_per_job = 0;
  double own_cpu_us_per_job = 0;      // the node, or the spawning threads
  double workers_cpu_us_per_job = 0;  // the fake dockers
};

Figures RunNode(const std::string& binary, int jobs) {
  std::atomic<int> completed{0};
  std::atomic<int> failed{0};
  talvoro::bench::SinkOptions opts;
  opts.on_message = [&](std::string_view m) {
    if (m.find("\"type\":\"job.completed\"") != std::string_view::npos) ++completed;
    if (m.find("\"type\":\"job.failed\"") != std::string_view::npos) ++failed;
  };
  for (int k = 0; k < jobs; ++k) {
    opts.after_greeting.push_back(R"({"type":"job.assign","job":{"id":"job-)" +
                                  std::to_string(k) +
                                  R"(","type":"echo.v1","inputJson":{"text":"hello"}}})");
  }
  talvoro::bench::SinkServer sink(std::move(opts));
  talvoro::bench::NodeConfig cfg;
  cfg.api_port = sink.port();
  cfg.extra_node_yaml = "maxConcurrentJobs: " + std::to_string(kSlots) + "\n";
  const char* path = std::getenv("PATH");
  talvoro::bench::SpawnOptions spawn;
  spawn.env = {"PATH=" + kFakeDockerDir + ":" + (path != nullptr ? path : "/usr/bin:/bin")};
  talvoro::bench::NodeProcess node(binary, cfg, spawn);
  sink.WaitForMessages(1);  // the greeting
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const int64_t cpu_before = talvoro::bench::CpuTimeNs(node.pid());
  const double workers_before = ChildrenCpuUs(node.pid());
  const auto start = Clock::now();
  sink.Release();
  while (completed + failed < jobs) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double wall = Seconds(Clock::now() - start);
  const int64_t cpu_after = talvoro::bench::CpuTimeNs(node.pid());
  const double workers_after = ChildrenCpuUs(node.pid());
  if (failed > 0) Die(std::to_string(failed.load()) + " jobs failed");
  return {1e6 * wall / jobs, static_cast<double>(cpu_after - cpu_before) / 1000.0 / jobs,
          (workers_after - workers_before) / jobs};
}

Figures RunSpawns(const fs::path& base, int jobs) {
  const std::string docker = kFakeDockerDir + "/docker";
  std::vector<std::vector<std::string>> commands;
  for (int t = 0; t < kSlots; ++t) {
    const fs::path dir = base / ("spawn" + std::to_string(t));
    fs::create_directories(dir);
    std::ofstream(dir / "input.json") << R"({"text":"hello"})";
    const auto cmd = talvoro::agent::dockerRunCommand(dir.string(), "talvoro/echo-worker:0.1.0");
    std::vector<std::string> argv{docker};
    argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
    commands.push_back(std::move(argv));
  }
  rusage self_before{}, children_before{};
  ::getrusage(RUSAGE_SELF, &self_before);
  ::getrusage(RUSAGE_CHILDREN, &children_before);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kSlots; ++t) {
    threads.emplace_back([&, t] {
      // Job i goes to thread i % kSlots.
      const int runs = t < jobs ? (jobs - t + kSlots - 1) / kSlots : 0;
      switch (talvoro::bench::SpawnAndWait(commands[static_cast<size_t>(t)], runs)) {
        case talvoro::bench::SpawnLoopResult::kOk: break;
        case talvoro::bench::SpawnLoopResult::kNotStarted: Die("spawn failed");
        case talvoro::bench::SpawnLoopResult::kFailed: Die("fake docker failed");
      }
    });
  }
  for (auto& t : threads) t.join();
  const double wall = Seconds(Clock::now() - start);
  rusage self_after{}, children_after{};
  ::getrusage(RUSAGE_SELF, &self_after);
  ::getrusage(RUSAGE_CHILDREN, &children_after);
  const double own = UsOf(self_after.ru_utime) + UsOf(self_after.ru_stime) -
                     UsOf(self_before.ru_utime) - UsOf(self_before.ru_stime);
  const double workers = UsOf(children_after.ru_utime) + UsOf(children_after.ru_stime) -
                         UsOf(children_before.ru_utime) - UsOf(children_before.ru_stime);
  return {1e6 * wall / jobs, own / jobs, workers / jobs};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> binaries;
  std::vector<int> numbers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
      numbers.push_back(std::atoi(arg.c_str()));
    } else {
      binaries.push_back(arg);
    }
  }
  if (binaries.empty()) {
    std::fprintf(stderr, "usage: grid_node <talvoro-node>... [jobs] [rounds]\n");
    return 2;
  }
  const int jobs = numbers.size() > 0 ? numbers[0] : 1000;
  const int rounds = numbers.size() > 1 ? numbers[1] : 3;
  if (jobs < kSlots || rounds < 1) Die("at least 8 jobs and 1 round");
  if (!fs::exists(kFakeDockerDir + "/docker")) Die(kFakeDockerDir + "/docker is not built");

  std::string tmpl = (fs::temp_directory_path() / "grid-node-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  const fs::path base = tmpl;

  std::printf("%d jobs, %d slots, %d rounds; load average %s\n", jobs, kSlots, rounds,
              talvoro::bench::LoadAverage().c_str());
  for (size_t b = 0; b < binaries.size(); ++b) {
    std::printf("node %zu: %s\n", b + 1, binaries[b].c_str());
  }
  std::printf("round | spawn loop, 8 threads: us/job (own CPU, workers' CPU) | node n: us/job "
              "(node CPU, workers' CPU) ratio to the spawn loop\n");
  std::vector<std::vector<double>> ratios(binaries.size());
  (void)RunSpawns(base, 4 * kSlots);  // warm-up: the fake docker's pages
  for (int r = 0; r < rounds; ++r) {
    // The yardstick first in even rounds, last in odd ones; the nodes in
    // turn, their order rotating from round to round.
    std::vector<Figures> node(binaries.size());
    Figures spawn;
    if (r % 2 == 0) spawn = RunSpawns(base, jobs);
    for (size_t k = 0; k < binaries.size(); ++k) {
      const size_t b = (k + static_cast<size_t>(r)) % binaries.size();
      node[b] = RunNode(binaries[b], jobs);
    }
    if (r % 2 == 1) spawn = RunSpawns(base, jobs);
    std::printf("%5d | %7.1f (%5.1f, %6.1f)", r + 1, spawn.wall_us_per_job,
                spawn.own_cpu_us_per_job, spawn.workers_cpu_us_per_job);
    for (size_t b = 0; b < binaries.size(); ++b) {
      const double ratio = node[b].wall_us_per_job / spawn.wall_us_per_job;
      ratios[b].push_back(ratio);
      std::printf(" | %zu: %7.1f (%6.1f, %6.1f) %.2fx", b + 1, node[b].wall_us_per_job,
                  node[b].own_cpu_us_per_job, node[b].workers_cpu_us_per_job, ratio);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  for (size_t b = 0; b < binaries.size(); ++b) {
    std::sort(ratios[b].begin(), ratios[b].end());
    std::printf("node %zu: median ratio to the spawn loop %.2fx\n", b + 1,
                ratios[b][ratios[b].size() / 2]);
  }
  std::printf("load average at the end %s\n", talvoro::bench::LoadAverage().c_str());
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
