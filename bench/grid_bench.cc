// Grid job runner: cost per job, jobs per second with 8 slots, and the memory
// of jobs waiting for a slot, each next to a yardstick measured in the same
// run.
//
//   grid_bench [jobs [history]]
//
// history: jobs through one slot with the usage history off and on (a
// node with the history's writer on a store in a temporary directory), in
// alternating rounds: the time per job, and the CPU time of this process
// per job (the agent's work; the fake docker's processes are not counted).
//
// A real agent is connected to the API server stand-in, which assigns the
// jobs; `docker` is the fake one of tests/support, which plays a worker that
// reads its input, writes an output and exits at once. Yardsticks:
//   - cost per job: the same fake docker, with the same arguments, started
//     with posix_spawn and waited for in a loop, nothing else around it;
//   - 8 slots: the same spawn loop on 8 threads;
//   - waiting jobs: 1000 threads blocked on a condition variable, which is
//     what a job that waited on a thread of its own would cost at least.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/node_process.h"
#include "internal/agent/agent.h"
#include "internal/agent/grid_job.h"
#include "internal/agent/usage.h"
#include "internal/history/writer.h"
#include "internal/config/config.h"
#include "internal/json/json.h"
#include "internal/log/log.h"
#include "internal/platform/process.h"
#include "tests/support/api_server_double.h"
#include "tests/support/proc_counts.h"

namespace {

namespace fs = std::filesystem;
namespace agent = talvoro::agent;
namespace json = talvoro::json;
namespace td = talvoro::testing;
using Clock = std::chrono::steady_clock;

const std::string kFakeDocker = std::string(TALVORO_FAKE_DOCKER_DIR) + "/docker";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "grid_bench: %s\n", why.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Rss and Anonymous of this process, in KiB.
std::pair<long, long> Memory() {
  std::ifstream in("/proc/self/smaps_rollup");
  long rss = 0, anon = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string key;
    long kb = 0;
    f >> key >> kb;
    if (key == "Rss:") rss = kb;
    if (key == "Anonymous:") anon = kb;
  }
  return {rss, anon};
}

// Bytes the allocator has handed out and not got back, over all arenas.
double HeapInUse() { return static_cast<double>(mallinfo2().uordblks); }

// One agent connected to the stand-in server, with its working directory.
class Node {
 public:
  Node(const fs::path& work, int slots, std::shared_ptr<agent::Node> node = nullptr) {
    auto server = td::ApiServerDouble::Start();
    if (!server) Die(server.error().message());
    server_ = std::move(*server);
    auto cfg = std::make_shared<talvoro::config::Config>();
    cfg->Node.APIURL = server_->HTTPBase();
    cfg->Node.NodeID = "bench";
    cfg->Node.MaxConcurrentJobs = slots;
    cfg->Node.WorkingDir = work.string();
    agent::Agent::Options options;
    options.heartbeat_period = std::chrono::hours(24);
    agent_ = agent::Agent::New(cfg, std::move(node), std::move(options));
    ctx_ = std::make_shared<agent::Context>();
    result_ = std::async(std::launch::async, [a = agent_, c = ctx_] { return a->StartCtx(c); });
    peer_ = server_->WaitForPeer(0, std::chrono::seconds(30));
    if (!peer_ || !peer_->WaitForMessages(1, std::chrono::seconds(30))) Die("no greeting");
  }
  ~Node() {
    ctx_->Cancel();
    peer_->Drop();
    result_.wait();
  }

  void Assign(const std::string& id, const json::Value& input) {
    peer_->SendText(json::Write(
        {{"type", "job.assign"}, {"job", {{"id", id}, {"type", "echo.v1"}, {"inputJson", input}}}}));
  }
  void WaitForMessages(size_t n) {
    if (!peer_->WaitForMessages(n, std::chrono::minutes(30))) Die("jobs did not finish");
  }
  // Checks that every job completed.
  void CheckCompleted(size_t jobs) {
    size_t completed = 0;
    for (const auto& m : peer_->Messages()) {
      if (m.data.find("\"type\":\"job.completed\"") != std::string::npos) ++completed;
    }
    if (completed != jobs) Die(std::to_string(jobs - completed) + " jobs did not complete");
  }
  agent::Agent& agent() { return *agent_; }
  int assigned = 0;

 private:
  std::unique_ptr<td::ApiServerDouble> server_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<agent::Context> ctx_;
  std::future<talvoro::Status> result_;
  std::shared_ptr<td::Peer> peer_;
};

// Assigns jobs at once to the node; seconds from the first assignment to the
// last final message.
double RunJobs(Node& node, int jobs) {
  const auto start = Clock::now();
  for (int i = 0; i < jobs; ++i) node.Assign("j" + std::to_string(node.assigned++), json::Value::object());
  node.WaitForMessages(1 + 3 * static_cast<size_t>(node.assigned));
  return Seconds(Clock::now() - start);
}

// The yardstick: the fake docker spawned directly, per_thread times on each
// of threads threads; seconds taken.
double SpawnLoop(const fs::path& base, int threads, int per_thread) {
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const fs::path dir = base / ("spawn" + std::to_string(t));
      fs::create_directories(dir);
      std::ofstream(dir / "input.json") << "{}";
      const auto cmd = agent::dockerRunCommand(dir.string(), "talvoro/echo-worker:0.1.0");
      std::vector<std::string> argv{kFakeDocker};
      argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
      switch (talvoro::bench::SpawnAndWait(argv, per_thread)) {
        case talvoro::bench::SpawnLoopResult::kOk: break;
        case talvoro::bench::SpawnLoopResult::kNotStarted: Die("spawn failed");
        case talvoro::bench::SpawnLoopResult::kFailed: Die("fake docker failed");
      }
    });
  }
  for (auto& w : workers) w.join();
  return Seconds(Clock::now() - start);
}

// The runner's process execution alone (pipe, pidfd, poll), as a middle
// line between the bare spawn and the whole job.
double RunProcessLoop(const fs::path& base, int count) {
  const fs::path dir = base / "runprocess";
  fs::create_directories(dir);
  std::ofstream(dir / "input.json") << "{}";
  const auto cmd = agent::dockerRunCommand(dir.string(), "talvoro/echo-worker:0.1.0");
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!talvoro::platform::RunProcess(cmd, talvoro::platform::kNoDeadline).status) {
      Die("fake docker failed");
    }
  }
  return Seconds(Clock::now() - start);
}

struct WaitingCost {
  double kib_rss_per_waiter;
  double kib_anon_per_waiter;
  double heap_bytes_per_waiter;
  long threads_added;
};

// 1000 jobs assigned at once to a node with one slot that is busy.
WaitingCost QueuedJobs(const fs::path& base, int waiting) {
  const fs::path gate = base / "gate";
  const fs::path started = base / "started";
  Node node(base / "work-queued", 1);
  node.Assign("first", {{"startedTo", started.string()}, {"waitFor", gate.string()}});
  while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto before = Memory();
  const double heap_before = HeapInUse();
  const size_t threads_before = talvoro::testing::Threads();
  for (int i = 0; i < waiting; ++i) {
    node.Assign("queued-job-" + std::to_string(i), {{"payload", "a typical small input"}});
  }
  while (node.agent().sem().waiting() < static_cast<size_t>(waiting)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto after = Memory();
  const double heap_after = HeapInUse();
  const long threads_added = static_cast<long>(talvoro::testing::Threads()) - static_cast<long>(threads_before);
  std::ofstream(gate) << "";
  node.WaitForMessages(1 + 3 * static_cast<size_t>(waiting + 1));
  node.CheckCompleted(static_cast<size_t>(waiting + 1));
  return {static_cast<double>(after.first - before.first) / waiting,
          static_cast<double>(after.second - before.second) / waiting,
          (heap_after - heap_before) / waiting, threads_added};
}

// The yardstick: as many threads blocked on a condition variable.
WaitingCost BlockedThreads(int count) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int parked = 0;
  const auto before = Memory();
  const double heap_before = HeapInUse();
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      std::unique_lock lock(mu);
      ++parked;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return parked == count; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto after = Memory();
  const double heap_after = HeapInUse();
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  return {static_cast<double>(after.first - before.first) / count,
          static_cast<double>(after.second - before.second) / count,
          (heap_after - heap_before) / count, count};
}

}  // namespace

int64_t ProcessCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The job runner with the usage history off and on, rounds alternating.
void HistoryRounds(const fs::path& base, int jobs) {
  constexpr int kRounds = 9;
  const int per_round = std::max(jobs / kRounds / 2, 10);
  auto writer = talvoro::history::Writer::Open({.path = (base / "history.sqlite").string()});
  if (!writer) Die(writer.error().message());
  const std::shared_ptr<talvoro::history::Writer> w = std::move(*writer);
  auto off_node = std::make_shared<agent::Node>(true);
  auto on_node = std::make_shared<agent::Node>(true);
  on_node->SetUsage(w, std::make_shared<talvoro::history::Live>());
  Node off(base / "work-off", 1, off_node);
  Node on(base / "work-on", 1, on_node);
  (void)RunJobs(off, 20);  // warm-up
  (void)RunJobs(on, 20);
  std::printf("history cost: %d jobs per case and round, 1 slot\n"
              "  round  order    off ms/job  on ms/job  off CPU us/job  on CPU us/job  on/off (CPU)\n",
              per_round);
  std::vector<double> wall[2], cpu[2], ratios;
  for (int r = 1; r <= kRounds; ++r) {
    const bool on_first = r % 2 == 0;
    double ms[2], us[2];
    for (int i = 0; i < 2; ++i) {
      const bool is_on = (i == 0) == on_first;
      const int64_t c0 = ProcessCpuNs();
      const double s = RunJobs(is_on ? on : off, per_round);
      if (is_on) w->Flush();  // the writer's work counted with its jobs
      const double c = static_cast<double>(ProcessCpuNs() - c0);
      ms[is_on] = 1000 * s / per_round;
      us[is_on] = c / 1000 / per_round;
    }
    for (int k = 0; k < 2; ++k) {
      wall[k].push_back(ms[k]);
      cpu[k].push_back(us[k]);
    }
    ratios.push_back(us[1] / us[0]);
    std::printf("  %5d  %-8s %-11.3f %-10.3f %-15.1f %-14.1f %.3f\n", r, on_first ? "on,off" : "off,on",
                ms[0], ms[1], us[0], us[1], ratios.back());
  }
  off.CheckCompleted(static_cast<size_t>(off.assigned));
  on.CheckCompleted(static_cast<size_t>(on.assigned));
  if (w->failed() || w->dropped() != 0) Die("events not written");
  std::printf("  median: off %.3f ms/job %.1f us CPU/job, on %.3f ms/job %.1f us CPU/job;"
              " median ratio on/off (CPU) %.3f, wall %.3f\n",
              Median(wall[0]), Median(cpu[0]), Median(wall[1]), Median(cpu[1]), Median(ratios),
              Median(wall[1]) / Median(wall[0]));
  // The history's work for one job alone: the job's report (agent::JobUsage)
  // and the writer's batch, on the process's CPU clock, in batches of 1000
  // (what a second of jobs at this pace gives).
  constexpr int kEvents = 20000;
  const std::string id = "job-0123456789", type = "echo.v1";
  const int64_t c0 = ProcessCpuNs();
  for (int i = 0; i < kEvents; ++i) {
    agent::JobUsage usage(*on_node, id, type);
    usage.Ran(std::chrono::milliseconds(1));
    usage.Ended(true, {});
    if (i % 1000 == 999) w->Flush();
  }
  w->Flush();
  std::printf("the history's work for one job alone: %.1f us CPU\n",
              static_cast<double>(ProcessCpuNs() - c0) / 1000 / kEvents);
}

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (jobs < 8) Die("at least 8 jobs");
  if (!fs::exists(kFakeDocker)) Die(kFakeDocker + " is not built (target fake_docker)");
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (std::string(TALVORO_FAKE_DOCKER_DIR) + ":" + path).c_str(), 1);

  // Every completed job writes a log line; they would only clutter the
  // figures (the write itself still happens).
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  talvoro::logging::SetOutputFdForTest(devnull);

  std::string tmpl = (fs::temp_directory_path() / "grid-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  const fs::path base = tmpl;

  if (argc > 2 && std::string(argv[2]) == "history") {
    HistoryRounds(base, jobs);
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
  }
  std::printf("jobs per case: %d; fake docker: %s\n", jobs, kFakeDocker.c_str());
  // The machine is shared and its load drifts: each case alternates with its
  // yardstick in rounds, so that both meet the same conditions.
  constexpr int kRounds = 10;
  const int per_round = jobs / kRounds / 8 * 8;
  {
    Node node(base / "work1", 1);
    (void)SpawnLoop(base, 1, 20);  // warm-up
    (void)RunJobs(node, 20);
    double spawn = 0, process = 0, run = 0;
    for (int r = 0; r < kRounds; ++r) {
      spawn += SpawnLoop(base, 1, per_round);
      process += RunProcessLoop(base, per_round);
      run += RunJobs(node, per_round);
    }
    node.CheckCompleted(static_cast<size_t>(node.assigned));
    const int n = per_round * kRounds;
    std::printf("spawn loop, 1 thread     : %8.1f /s  %7.3f ms each\n", n / spawn, 1000 * spawn / n);
    std::printf("RunProcess loop          : %8.1f /s  %7.3f ms each  (%.2fx the spawn)\n",
                n / process, 1000 * process / n, process / spawn);
    std::printf("jobs, 1 slot             : %8.1f /s  %7.3f ms each  (%.2fx the spawn)\n", n / run,
                1000 * run / n, run / spawn);
  }
  {
    Node node(base / "work8", 8);
    double spawn = 0, run = 0;
    for (int r = 0; r < kRounds; ++r) {
      spawn += SpawnLoop(base, 8, per_round / 8);
      run += RunJobs(node, per_round);
    }
    node.CheckCompleted(static_cast<size_t>(node.assigned));
    const int n = per_round * kRounds;
    std::printf("spawn loop, 8 threads    : %8.1f /s\n", n / spawn);
    std::printf("jobs, 8 slots            : %8.1f /s  (%.2f of the spawn loop)\n", n / run,
                spawn / run);
  }

  constexpr int kWaiting = 1000;
  const WaitingCost queued = QueuedJobs(base, kWaiting);
  const WaitingCost blocked = BlockedThreads(kWaiting);
  std::printf("%d jobs waiting, 1 slot : %6.2f KiB Rss, %6.2f KiB anonymous, %5.0f B heap each; "
              "%ld threads added\n",
              kWaiting, queued.kib_rss_per_waiter, queued.kib_anon_per_waiter,
              queued.heap_bytes_per_waiter, queued.threads_added);
  std::printf("%d blocked threads      : %6.2f KiB Rss, %6.2f KiB anonymous, %5.0f B heap each; "
              "%ld threads added\n",
              kWaiting, blocked.kib_rss_per_waiter, blocked.kib_anon_per_waiter,
              blocked.heap_bytes_per_waiter, blocked.threads_added);

  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
