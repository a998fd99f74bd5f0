/*
 * Writes a YAML configuration into a fresh temporary directory, runs a child process on it, and
 * reads what the kernel reports about processes under /proc. NodeProcess ties the first parts
 * together: its constructor makes the directory, writes the file and calls Spawn, and from then on
 * pid_ > 0 means there is a child still to be reaped. The readers after it are free functions that
 * keep no state and take a plain pid, so they work on other processes too. Failing to set up or
 * start the child ends the benchmark through Die, whereas a failed /proc read yields zeros, an
 * empty result or -1.
 */
#include "bench/node_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace talvoro::bench {

namespace {

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "node_process: %s\n", why.c_str());
  std::exit(1);
}

std::string ProcDir(pid_t pid) {
  return pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
}

std::size_t CountEntries(const std::string& dir) {
  std::size_t n = 0;
  std::error_code ec;
  // The error_code overloads keep a process that vanishes during the walk from throwing: the loop
  // stops and the count so far is returned, 0 if the directory could not be opened.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// This process's environment with options' entries added or replacing.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& entry : extra) {
    // The '=' stays in the prefix, so an entry "WINE=1" replaces "WINE=0" but leaves
    // "WINEPREFIX=/x" alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
    env.push_back(entry);
  }
  return env;
}

}  // namespace

std::string NodeConfigYaml(const NodeConfig& config, const std::string& work_dir) {
  std::ostringstream y;
  y << "node:\n"
    << "    name: bench\n"
    << "    apiUrl: http://127.0.0.1:" << config.api_port << "\n"
    << "    nodeId: " << config.node_id << "\n"
    << "    nodeKey: " << config.node_key << "\n"
    << "    modes: " << config.modes << "\n"
    << "    workingDir: " << work_dir << "\n";
  // Four spaces are put before each line on top of its own indentation, so nested YAML keeps its
  // shape under node:. Blank lines are dropped.
  std::istringstream extra(config.extra_node_yaml);
  for (std::string line; std::getline(extra, line);) {
    if (!line.empty()) y << "    " << line << "\n";
  }
  if (!config.realtime_base_url.empty()) {
    y << "realtime:\n    baseUrl: " << config.realtime_base_url << "\n";
  }
  y << config.extra_yaml;
  return y.str();
}

// The child is not waited for here: the caller owns the pid and must reap it. argv[0] is used as a
// path, with no PATH search, and options.extra_args is not looked at, as the NodeProcess
// constructor has already merged it into argv.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = Environment(options.env);
  std::vector<char*> envp;
  // These pointers borrow from env, which must stay unchanged and alive until posix_spawn returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.keep_stderr) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number, so the message is made from rc and not from errno.
  if (rc != 0) Die(std::string("cannot start ") + args[0] + ": " + std::strerror(rc));
  return pid;
}

// Arguments and file actions are built once, which leaves only the spawn and the wait to be
// repeated. With times at 0 or below nothing is started and the result is kOk.
SpawnLoopResult SpawnAndWait(const std::vector<std::string>& argv, int times) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  SpawnLoopResult result = SpawnLoopResult::kOk;
  for (int i = 0; i < times; ++i) {
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
      result = SpawnLoopResult::kNotStarted;
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; death by
    // a signal counts as kFailed too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      result = SpawnLoopResult::kFailed;
      break;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  return result;
}

NodeProcess::NodeProcess(const std::string& binary, const NodeConfig& config,
                         const SpawnOptions& options) {
  // mkdtemp overwrites the six X in place, so the string must be writable, and dir_ can be set
  // only afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "talvoro-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp: " + std::string(std::strerror(errno)));
  dir_ = tmpl;
  {
    // The stream lives in a block of its own so that it is closed, and its buffer written out,
    // before the child opens the file.
    std::ofstream out(config_path());
    out << NodeConfigYaml(config, dir_ + "/work");
    if (!out) Die("cannot write " + config_path());
  }
  std::vector<std::string> argv = {binary, "start", "--config", config_path()};
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  pid_ = Spawn(argv, options);
}

NodeProcess::~NodeProcess() {
  // The child is killed and reaped before its directory goes, so it cannot write there during the
  // removal.
  Kill();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

int NodeProcess::Stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, which leads on to the deadline
    // test. That test comes after this look, so even a timeout of 0 checks once before SIGKILL.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || r < 0) {
      pid_ = -1;
      return r == pid_ ? status : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Kill();
  return -1;
}

void NodeProcess::Kill() {
  // The guard matters beyond repeated calls: kill with pid -1 would signal every process this user
  // may signal, and with 0 its own process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::map<std::string, long> SmapsRollup(pid_t pid) {
  std::ifstream in(ProcDir(pid) + "/smaps_rollup");
  std::map<std::string, long> kb;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    // "Rss:   1234 kB" gives kb["Rss"] = 1234. The heading line with the address range fails the
    // test, as its second field is not a number.
    if (fields >> key >> value && !key.empty() && key.back() == ':') {
      key.pop_back();
      kb[key] = value;
    }
  }
  return kb;
}

std::size_t Threads(pid_t pid) { return CountEntries(ProcDir(pid) + "/task"); }
// For pid 0 the count includes the descriptor that the directory walk itself holds open.
std::size_t OpenFds(pid_t pid) { return CountEntries(ProcDir(pid) + "/fd"); }

int64_t CpuTimeNs(pid_t pid) {
  clockid_t clock{};
  // Pid 0 selects the calling process here as well, in line with ProcDir.
  if (::clock_getcpuclockid(pid, &clock) != 0) return -1;
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

CpuSplit CpuTimes(pid_t pid) {
  std::ifstream in(ProcDir(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  CpuSplit split;
  // "pid (comm) state ppid ...": comm may hold blanks; utime and stime are
  // the 14th and 15th fields, the 12th and 13th after the parenthesis.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return split;
  // The search for ')' runs from the end because the command name may contain one itself; the + 2
  // steps over it and the blank after it.
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // Drops the 11 fields from the 3rd (state) to the 13th, so that the next read yields the 14th,
  // utime.
  for (int i = 3; i <= 13 && rest >> field; ++i) {
  }
  long long utime = 0, stime = 0;
  rest >> utime >> stime;
  // At 100 ticks per second a tick is 10,000,000 ns, so a utime of 250 becomes 2.5 s.
  const long long tick_ns = 1000000000LL / ::sysconf(_SC_CLK_TCK);
  split.user_ns = utime * tick_ns;
  split.system_ns = stime * tick_ns;
  return split;
}

ContextSwitches Switches(pid_t pid) {
  ContextSwitches sw;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(ProcDir(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path() / "status");
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string key;
      int64_t value = 0;
      if (!(fields >> key >> value)) continue;
      if (key == "voluntary_ctxt_switches:") sw.voluntary += value;
      if (key == "nonvoluntary_ctxt_switches:") sw.involuntary += value;
    }
  }
  return sw;
}

std::map<pid_t, std::string> ProcessesWithEnv(const std::string& entry, pid_t except) {
  std::map<pid_t, std::string> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only all-digit names in /proc are processes; the test also keeps std::stol from throwing on
    // names such as "meminfo".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == except || pid == ::getpid()) continue;
    std::ifstream in(it->path() / "environ");
    bool holds = false;
    // Entries in environ are separated by NUL bytes and compared whole, so "A=1" does not match
    // "A=10". A file that may not be read yields no entries, and its process is left out.
    for (std::string e; std::getline(in, e, '\0');) {
      if (e == entry) {
        holds = true;
        break;
      }
    }
    if (!holds) continue;
    std::ifstream comm(it->path() / "comm");
    // found[pid] creates the entry before the read, so a process that has just ended is still
    // listed, with an empty name.
    std::getline(comm, found[pid]);
  }
  return found;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  // If the file cannot be read, the result is just the two blanks.
  return one + " " + five + " " + fifteen;
}

}  // namespace talvoro::bench
