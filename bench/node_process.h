// The real `talvoro-node start` as a benchmark runs it: a configuration file
// in a fresh directory, the process started and stopped, and what /proc says
// about it (memory, threads, descriptors, CPU time). The API server stand-in
// (a SinkServer, the tests' API server double) and any chat backend are the
// benchmark's own; only their addresses go into the configuration.
//
//   talvoro::bench::SinkServer sink;
//   talvoro::bench::NodeConfig cfg;
//   cfg.api_port = sink.port();
//   talvoro::bench::NodeProcess node(argv[1], cfg);
//   sink.WaitForMessages(1);                       // the greeting
//   const int64_t cpu = talvoro::bench::CpuTimeNs(node.pid());
//
// Everything here exits the benchmark with a message on failure: a
// benchmark that cannot start its subject has nothing to measure.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace talvoro::bench {

struct NodeConfig {
  int api_port = 0;                  // apiUrl: http://127.0.0.1:<api_port>
  std::string node_id = "bench-node";
  std::string node_key = "k";
  std::string modes = "[grid]";
  std::string realtime_base_url;     // realtime.baseUrl; empty: no realtime section
  // More lines of the node section ("maxConcurrentJobs: 8\n"), written
  // indented under `node:`; workingDir is always the process's own directory.
  std::string extra_node_yaml;
  // More top-level YAML, written as given after everything else.
  std::string extra_yaml;
};

struct SpawnOptions {
  std::vector<std::string> extra_args;  // after `start --config <file>`
  // "NAME=value" entries added to (or replacing in) this process's
  // environment.
  std::vector<std::string> env;
  bool keep_stderr = false;  // default: the node's log goes to /dev/null
};

// The YAML text of a configuration; work_dir is its workingDir.
std::string NodeConfigYaml(const NodeConfig& config, const std::string& work_dir);

// Starts argv (argv[0] a path) with options' environment and stderr
// handling; the pid.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Starts argv (argv[0] a path) with stdin, stdout and stderr on /dev/null
// and waits for it, times times in a row: the spawn loop of the grid
// yardsticks. kNotStarted when posix_spawn fails, kFailed when a run does not
// exit with 0; the loop stops at the first of either.
enum class SpawnLoopResult { kOk, kNotStarted, kFailed };
SpawnLoopResult SpawnAndWait(const std::vector<std::string>& argv, int times);

class NodeProcess {
 public:
  // Writes the configuration to <fresh dir>/talvoro-node.yaml (workingDir
  // <dir>/work) and starts `<binary> start --config <that file>`.
  NodeProcess(const std::string& binary, const NodeConfig& config,
              const SpawnOptions& options = {});
  // Kills the process if it still runs and removes the directory.
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  std::string config_path() const { return dir_ + "/talvoro-node.yaml"; }
  bool running() const { return pid_ > 0; }

  // SIGTERM, then waits up to timeout for the exit; SIGKILL after that.
  // Returns the wait status (as waitpid gives it), or -1 if it was killed.
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // SIGKILL and wait.
  void Kill();

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// ---- /proc of a process; pid 0 is this process --------------------------------

// /proc/<pid>/smaps_rollup in KiB by key ("Rss", "Anonymous", ...); missing
// keys read 0 through operator[].
std::map<std::string, long> SmapsRollup(pid_t pid);
std::size_t Threads(pid_t pid);  // entries of /proc/<pid>/task
std::size_t OpenFds(pid_t pid);  // entries of /proc/<pid>/fd
// CPU time of the whole process (every thread, those that already ended
// included), in ns, from its CPU-time clock; -1 when it cannot be read.
int64_t CpuTimeNs(pid_t pid);
// User and system time of the whole process from /proc/<pid>/stat, in ns
// (clock-tick resolution, 10 ms here): where the CPU time went.
struct CpuSplit {
  int64_t user_ns = 0;
  int64_t system_ns = 0;
};
CpuSplit CpuTimes(pid_t pid);
// Voluntary and involuntary context switches of every thread alive now
// (/proc/<pid>/task/*/status).
struct ContextSwitches {
  int64_t voluntary = 0;
  int64_t involuntary = 0;
};
ContextSwitches Switches(pid_t pid);
// Every process but except whose environment holds entry ("NAME=value"),
// as its command name by pid: the helpers a node's program brings along,
// such as the wineserver and Wine's own services of one WINEPREFIX.
std::map<pid_t, std::string> ProcessesWithEnv(const std::string& entry, pid_t except);
// The three load averages of /proc/loadavg, "1.02 0.87 0.65": how busy the
// shared machine was around a figure.
std::string LoadAverage();

}  // namespace talvoro::bench
