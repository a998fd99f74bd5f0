#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/talvoro-node/commands.h"
#include "cmd/talvoro-node/owner_pause.h"
#include "cmd/talvoro-node/status_routes.h"
#include "cmd/talvoro-node/stop_timeout.h"
#include "internal/agent/agent.h"
#include "internal/agent/grid_job.h"
#include "internal/agent/node.h"
#include "internal/agent/pause.h"
#include "internal/agent/sweep.h"
#include "internal/agent/watchers.h"
#include "internal/config/config.h"
#include "internal/config/live.h"
#include "internal/flags/flags.h"
#include "internal/format/format.h"
#include "internal/log/log.h"
#include "internal/platform/memory.h"
#include "internal/platform/notify.h"
#include "internal/platform/platform.h"
#include "internal/platform/process.h"
#include "internal/platform/service.h"
#include "internal/platform/signals.h"
#include "internal/platform/trusted_path.h"
#include "internal/status/server.h"

namespace talvoro::cmd {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Fixed, not growing: a node that lost its server comes back within this
// long of the server's return.
constexpr std::chrono::seconds kReconnectPause{5};
// Once the grace period is over, how long the ended work may take to report
// (its containers are removed through the engine first, each command
// bounded by 30 s) before the channel is closed all the same.
constexpr std::chrono::seconds kEndingWait{75};
// How often the stop's wait looks for a second signal, and the pause's
// wait for whether it still holds.
constexpr milliseconds kStopPoll{100};
// How often the loop beats while the node is paused and dials nothing.
constexpr std::chrono::seconds kPausedBeat{1};
// The longest the start waits for the watchers' first looks: one GPU query
// and a second to spare.
constexpr std::chrono::seconds kFirstLooksWait{agent::kGpuQuerySeconds + 1};
// A node whose loops showed no sign of life for this long (no beat, and no
// byte of a control message leaving: Node::lastSignOfLife) is wedged: the
// watchdog pings stop, and the service manager restarts the node. Longer
// than the longest step of a loop that works (a dial: 45 s).
constexpr std::chrono::seconds kWedged{60};

std::string signalName(int sig) { return platform::SignalName(sig); }

std::string plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What the connection loop and the stop share.
class Stop {
 public:
  // The connection's context, cancelled (the channel closed with 1001) once
  // the stop is done, whenever the connection began.
  // So is one that begins while the pause keeps the channel closed.
  std::shared_ptr<agent::Context> NewConnection() {
    auto ctx = std::make_shared<agent::Context>();
    std::lock_guard lock(mu_);
    if (done_ || closed_for_pause_) {
      ctx->Cancel();
      if (!done_) ended_by_pause_ = ctx;
    }
    current_ = ctx;
    return ctx;
  }

  // The pause between connections, cut short when the node stops.
  void Pause(const agent::Node& node, Clock::duration d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return node.stopping(); });
  }

  // While the node is paused, or a reason holds that the pause's thread
  // has yet to take up: at most d, less once neither is so or it stops.
  void WhilePaused(const agent::Node& node, const agent::PauseState& pause, Clock::duration d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return node.stopping() || (!node.paused() && !pause.paused()); });
  }

  // The pause's close: the current connection is cancelled (closed with
  // 1001), and so is every new one until Reopen.
  void ClosePaused() {
    std::shared_ptr<agent::Context> ctx;
    {
      std::lock_guard lock(mu_);
      closed_for_pause_ = true;
      ctx = current_;
      if (ctx) ended_by_pause_ = ctx;
    }
    if (ctx) ctx->Cancel();
  }
  void Reopen() {
    {
      std::lock_guard lock(mu_);
      closed_for_pause_ = false;
    }
    cv_.notify_all();
  }
  // Whether the pause ended this connection: the next one follows at once.
  bool EndedByPause(const agent::Context* ctx) {
    std::lock_guard lock(mu_);
    return ctx != nullptr && ended_by_pause_.lock().get() == ctx;
  }
  void Wake() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }

  void Done() {
    std::shared_ptr<agent::Context> ctx;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      ctx = current_;
    }
    if (ctx) ctx->Cancel();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<agent::Context> current_;
  bool done_ = false;
  bool closed_for_pause_ = false;
  // Weak: a later connection's context may be made where this one was,
  // and must not pass for it once it is gone.
  std::weak_ptr<agent::Context> ended_by_pause_;
};

// What the node tells the service manager. Nothing follows STOPPING: a ping
// or a readiness sent after it would tell the manager of a node that is
// running again.
class ManagerNotices {
 public:
  void Send(const std::string& state) {
    std::lock_guard lock(mu_);
    if (!stopping_) platform::Notify(state);
  }
  // The start is over (platform::NotifyStarted); not after STOPPING.
  void Started() {
    std::lock_guard lock(mu_);
    if (!stopping_) platform::NotifyStarted();
  }
  // The last notice of the process.
  void Stopping(const std::string& state) {
    std::lock_guard lock(mu_);
    stopping_ = true;
    platform::Notify(state);
  }

 private:
  std::mutex mu_;
  bool stopping_ = false;
};

// The orderly stop, on a thread of its own from the first signal on: no new
// work, a wait of at most grace for what runs (cut short by a second
// signal), the end of what still runs, then the close of the channel.
void runStop(int first, milliseconds grace, agent::Node& node, platform::StopSignals& signals,
             Stop& stop, ManagerNotices& notices, agent::PauseState& pause) {
  const auto running = node.inFlight();
  logging::Print("stopping on " + signalName(first) + ": taking no new work, waiting up to " +
                 FormatStopTimeout(grace) + " for " + plural(running.jobs, "job", "jobs") +
                 " and " + plural(running.chats, "chat", "chats"));
  node.BeginStop();
  stop.Wake();
  pause.Close();
  notices.Stopping("STOPPING=1\nSTATUS=Stopping: waiting up to " + FormatStopTimeout(grace) +
                   " for running work");

  const auto until = Clock::now() + grace;
  bool idle = false;
  for (;;) {
    idle = node.WaitIdle(std::min(until, Clock::now() + kStopPoll));
    if (idle) break;
    if (const int sig = signals.Wait(Clock::now()); sig != 0) {
      logging::Print("stopping on a second signal (" + signalName(sig) +
                     "): ending running work now");
      break;
    }
    if (Clock::now() >= until) {
      logging::Print("stop timeout reached: ending running work");
      break;
    }
  }
  if (!idle) {
    node.EndWork();
    (void)node.WaitIdle(Clock::now() + kEndingWait);
  }
  stop.Done();
}

// Carries the pause out, on a thread of its own until the stop: once a
// reason holds, the node takes no new work and waits up to grace for what
// runs (as the stop does), then closes the channel with 1001 and keeps it
// closed; once none holds, the node works and connects again at once. A
// pause that ends within the grace leaves the connection as it is. What
// still runs after the grace is ended as the stop ends it, and its final
// message goes out before the close.
void runPauses(milliseconds grace, agent::Node& node, agent::PauseState& pause, Stop& stop) {
  for (;;) {
    if (node.stopping()) return;
    if (!pause.WaitChange(false, Clock::time_point::max())) continue;
    if (node.stopping()) return;
    node.BeginPause();
    const auto until = Clock::now() + grace;
    bool idle = false;
    while (!(idle = node.WaitIdle(std::min(until, Clock::now() + kStopPoll))) &&
           pause.paused() && !node.stopping() && Clock::now() < until) {
    }
    // From here the stop takes over: its lines, its wait, its close.
    if (node.stopping()) return;
    if (pause.paused() && !idle) {
      logging::Print("pause timeout reached: ending running work");
      node.EndPausedWork();
      const auto ended_until = Clock::now() + kEndingWait;
      while (!node.WaitIdle(std::min(ended_until, Clock::now() + kStopPoll)) &&
             !node.stopping() && Clock::now() < ended_until) {
      }
      if (node.stopping()) return;
    }
    if (pause.paused()) {
      stop.ClosePaused();
      pause.SetInEffect(true);
      while (pause.WaitChange(true, Clock::time_point::max()) && !node.stopping()) {
      }
      if (node.stopping()) return;
    }
    node.EndPause();
    stop.Reopen();
    pause.SetInEffect(false);
  }
}

// A reload: the file read again, its owner section put in force. A file
// that no longer loads changes nothing.
void reloadConfig(const std::string& path, config::Live& live) {
  Result<config::Config> loaded = config::Load(path);
  if (!loaded) {
    logging::Print(format::EscapeControls("reload: " + loaded.error().message() +
                                          " \u2014 keeping the settings in force"));
    return;
  }
  const auto before = live.Current();
  const bool elsewhere = loaded->Node != before->Node || loaded->Realtime != before->Realtime;
  (void)live.Apply(*loaded);
  logging::Print(format::EscapeControls(
      "reloaded " + path + ": owner settings in force" +
      (elsewhere ? "; the changed node and realtime settings take effect at the next start"
                 : "")));
}

// The owner's requests other than the stop, on a thread of their own until
// Close: reloads, and the Windows service's Pause and Continue, which are
// the owner's pause.
void runOwnerRequests(platform::OwnerRequests& requests, const std::string& path,
                      config::Live& live, OwnerPause& owner, const agent::PauseState& pause_state) {
  while (const auto request = requests.Wait(Clock::time_point::max())) {
    switch (*request) {
      case platform::OwnerRequest::kReload:
        reloadConfig(path, live);
        break;
      case platform::OwnerRequest::kPause:
      case platform::OwnerRequest::kContinue: {
        const bool pause = *request == platform::OwnerRequest::kPause;
        if (auto set = owner.Set(pause); !set) {
          logging::Print("cannot keep the owner's pause: " + set.error().message());
          platform::NotifyPaused(!pause);
        } else if (!pause || pause_state.snapshot().in_effect) {
          // Already in effect (another reason had closed the channel), or
          // resumed: the service's state follows at once; else once the
          // pause took effect (OnEffect).
          platform::NotifyPaused(pause);
        }
        break;
      }
    }
  }
}

// Pings the service manager's watchdog while the node's loops show signs
// of life; only under a manager that asked for it.
void runWatchdog(std::stop_token token, std::chrono::microseconds interval,
                 const agent::Node& node, ManagerNotices& notices) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  for (;;) {
    if (Clock::now() - node.lastSignOfLife() < kWedged) notices.Send("WATCHDOG=1");
    cv.wait_for(lock, token, interval / 3, [] { return false; });
    if (token.stop_requested()) return;
  }
}

}  // namespace

void cmdStart(const std::vector<std::string>& args) {
  flags::FlagSet set("start");
  const std::string* path = set.String("config", kDefaultConfigPath, "config path");
  const std::string* stop_timeout_text =
      set.String("stop-timeout", "30s",
                 "how long a stop (SIGTERM, SIGINT) waits for running work; 0 ends it at once");
  const std::string* docker_path =
      set.String("docker", "", "the docker program, by absolute path (default: docker on PATH)");
  const std::string* status_listen =
      set.String("status-listen", "",
                 "serve /healthz, /readyz and /metrics on this address (a bare port: "
                 "127.0.0.1); off when empty");
  set.Parse(args);
  const auto grace = ParseStopTimeout(*stop_timeout_text);
  if (!grace) {
    // As the flag parser reports a value it cannot take.
    (void)platform::WriteAll(platform::kStderrFd, "invalid value \"" + *stop_timeout_text +
                                                          "\" for flag -stop-timeout: " +
                                                          grace.error().message() + "\n" +
                                                          set.Usage());
    platform::Exit(2);
  }

  if (!docker_path->empty() && !std::filesystem::path(*docker_path).is_absolute()) {
    (void)platform::WriteAll(platform::kStderrFd, "invalid value \"" + *docker_path +
                                                          "\" for flag -docker: not an absolute "
                                                          "path\n" +
                                                          set.Usage());
    platform::Exit(2);
  }

  // Before any thread: see ReleaseFreeMemory below.
  platform::UseOneAllocatorArena();

  // A service (LocalSystem, on Windows) takes its configuration and its work
  // directory from no place that another local user could change.
  if (platform::RunningAsService()) {
    if (auto st = platform::CheckAdministratorsOnly(*path); !st) {
      logging::Fatal("refusing the configuration: " + st.error().message());
    }
  }
  Result<config::Config> loaded = config::Load(*path);
  if (!loaded) logging::Fatal(loaded.error().message());
  if (platform::RunningAsService()) {
    if (auto st = platform::CheckAdministratorsOnly(loaded->Node.WorkingDir); !st) {
      logging::Fatal("refusing the working directory: " + st.error().message());
    }
  }
  // The owner's docker, or the first on PATH that the node may trust (a
  // service passes over one that others could have planted).
  if (!docker_path->empty()) {
    if (platform::RunningAsService()) {
      if (auto st = platform::CheckTrustedProgram(*docker_path); !st) {
        logging::Fatal("refusing -docker: " + st.error().message());
      }
    }
    platform::PinProgram("docker", *docker_path);
  } else {
    for (const auto& skipped : platform::SkippedPrograms("docker")) {
      logging::Print(format::EscapeControls("not running docker from " + skipped.path + ": " +
                                            skipped.reason));
    }
  }

  // Loaded once: every connection and every task of every connection reads
  // this same record; a changed file takes effect at the next program start,
  // but for its owner section, which a reload puts in force (config::Live).
  const auto cfg = std::make_shared<const config::Config>(std::move(*loaded));
  // What outlives a connection: running jobs, work in flight, the stop, and
  // with the status endpoint on, the metrics.
  const bool with_status = !status_listen->empty();
  // Once a burst of work is over, the memory its threads took goes back to
  // the system rather than staying with the allocator until the next one.
  const auto node = std::make_shared<agent::Node>(with_status, platform::ReleaseFreeMemory);
  // The configuration in force: the owner section follows a reload.
  const auto live = std::make_shared<config::Live>(cfg);
  // With the status endpoint on, the owner's page and the usage history it
  // shows (a store in the working directory).
  std::shared_ptr<history::Writer> usage_history;
  std::shared_ptr<const OwnerPage> owner_page;
  if (with_status) {
    auto [history_path, writer] = OpenUsageHistory(cfg->Node.WorkingDir);
    usage_history = std::move(writer);
    auto chats_now = std::make_shared<history::Live>();
    node->SetUsage(usage_history, chats_now);
    owner_page = std::make_shared<const OwnerPage>(history_path, usage_history, chats_now);
  }
  // Why the node is paused, if it is; the owner's own pause survives a
  // restart in a file of the working directory.
  const auto pause = std::make_shared<agent::PauseState>(node->metrics());
  pause->SetRecorder(usage_history);
  const auto owner = std::make_shared<OwnerPause>(kOwnerPauseFile, *pause);
  if (auto restored = owner->Restore(); !restored) {
    logging::Print(format::EscapeControls("owner's pause: " + restored.error().message() +
                                          " \u2014 paused until resumed"));
  }
  // A pause kept from the last run holds from the first moment: nothing is
  // dialled before the pause's own thread has taken over.
  if (pause->paused()) node->BeginPause();
  const auto connection = std::make_shared<ConnectionNotes>();

  // The status endpoint lives as long as the process.
  std::unique_ptr<status::Server> status_server;
  if (with_status) {
    auto address = status::ParseAddress(*status_listen);
    if (!address) logging::Fatal(address.error().message());
    const auto endpoint = std::make_shared<EndpointAddress>();
    auto listening = status::Server::Listen(
        *address,
        [routes = StatusRoutes{node, kWedged, pause, owner, live, endpoint, connection, owner_page}](
            const status::Request& request) { return AnswerStatus(request, routes); });
    if (!listening) logging::Fatal("status endpoint: cannot listen on " + listening.error().message());
    status_server = std::move(*listening);
    endpoint->Set(address->host, status_server->port());
    logging::Print("status endpoint: http://" + status_server->address() +
                   " (/healthz, /readyz, /metrics)");
  }

  auto signals = platform::StopSignals::Install();
  if (!signals) logging::Fatal(signals.error().message());
  auto requests = platform::OwnerRequests::Install();
  if (!requests) logging::Fatal(requests.error().message());
  // A service manager that shows a paused service hears of the owner's
  // pause once it took effect.
  pause->OnEffect([&owner = *owner](bool in_effect) {
    if (owner.paused() || !in_effect) platform::NotifyPaused(in_effect);
  });

  // Ready once the configuration is in: neither a server that is down nor
  // the sweep below holds the service's start. Sent before the stop's thread
  // exists, so never after its STOPPING.
  ManagerNotices notices;
  notices.Send("READY=1");
  std::jthread watchdog;
  if (const auto interval = platform::WatchdogInterval(); interval.count() > 0) {
    watchdog = std::jthread([interval, node, &notices](std::stop_token token) {
      runWatchdog(token, interval, *node, notices);
    });
  }

  Stop stop;
  // Joined only once the node is stopping, which takes this thread's signal.
  std::thread stopper([&] {
    const int sig = (*signals)->Wait(Clock::time_point::max());
    if (sig != 0) runStop(sig, *grace, *node, **signals, stop, notices, *pause);
  });
  // Ends with the stop (PauseState::Close).
  std::thread pauser([&] { runPauses(*grace, *node, *pause, stop); });
  // Ends after the loop (OwnerRequests::Close).
  std::thread owner_requests([&] { runOwnerRequests(**requests, *path, *live, *owner, *pause); });

  // The owner's watchers (schedule, GPU limits, backing off): a thread only
  // while a setting asks for one, and before the first dial, so that a node
  // outside its hours does not connect first. A reload hands them the
  // settings then in force.
  agent::WatcherOptions watching;
  const int64_t slots = agent::jobSlots(cfg->Node, platform::UsableCPUs());
  watching.own_containers = [node, slots] { return std::min(node->inFlight().jobs, slots); };
  const auto watchers = std::make_shared<agent::Watchers>(*pause, std::move(watching));
  watchers->Reconfigure(*live->Current());
  live->OnReload([watchers](const config::Config& c) { watchers->Reconfigure(c); });

  // Before the first dial: containers that an earlier run of this node left
  // behind (killed, crashed, power lost) still hold their limits. Bounded as
  // a whole, and cut short by the stop.
  agent::sweepLeftContainers(cfg->Node.WorkingDir, platform::DeadlineAfter(agent::kSweepSeconds),
                             node->stoppingToken());
  // The watchers' first looks, which ran beside the sweep, are in before
  // the first dial: a node outside its hours or over a limit never connects
  // first. Bounded by the slowest look (nvidia-smi's).
  watchers->AwaitFirstLooks(std::chrono::steady_clock::now() + kFirstLooksWait);
  // A manager that counts the service as starting until now (Windows's)
  // hears that it runs; systemd had its READY=1 above.
  notices.Started();

  while (!node->stopping()) {
    node->Beat();
    if (node->paused() || pause->paused()) {
      // Nothing is dialled while paused, nor once a reason holds and the
      // pause's thread is about to begin the pause; the loop beats on, so
      // the node stays healthy, and dials at once when the pause ends.
      stop.WhilePaused(*node, *pause, kPausedBeat);
      continue;
    }
    // A fresh agent per connection, so fresh job slots; jobs still running
    // for an earlier connection keep theirs.
    const std::shared_ptr<agent::Agent> a = agent::Agent::New(cfg, node);
    const auto ctx = stop.NewConnection();
    const Status ended = a->StartCtx(ctx);
    if (!ended) connection->Ended(ended.error().message());
    if (node->stopping()) {
      // Not dialled again: the stop ends with whatever connection is left.
      if (!ended && !stop.done()) {
        logging::Print(format::EscapeControls("agent stopped: " + ended.error().message() +
                                              " \u2014 not reconnecting: the node is stopping"));
      }
      break;
    }
    if (ended) continue;
    // Closed by the pause, or lost while it waited for running work: the
    // pause said so, and its end connects at once.
    if (node->paused() || stop.EndedByPause(ctx.get())) continue;
    // The error may carry the server's text (a rejection's reason).
    logging::Print(format::EscapeControls("agent stopped: " + ended.error().message() +
                                          " \u2014 reconnecting in 5s"));
    stop.Pause(*node, kReconnectPause);
  }

  stopper.join();
  pauser.join();
  (*requests)->Close();
  owner_requests.join();
  // What the stop's last work reported is on the disk before the end.
  if (usage_history) usage_history->Flush();
  logging::Print("stopped");
  // Work refused or ended by the stop may leave threads behind that wait on
  // a peer; nothing of theirs needs to run any more. (A service's manager
  // hears first that it stopped.)
  platform::Exit(0);
}

}  // namespace talvoro::cmd
