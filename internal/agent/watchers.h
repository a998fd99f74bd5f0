// The watchers that pause the node for its owner: the schedule, the GPU
// limits, and the backing off while the machine is in use (programs that
// run, processors busy with other work). All of them share one thread,
// which exists only while some setting asks for a watcher; each looks at
// what it watches at a bounded period of its own, and sets or clears its
// source's reason through a PauseSink.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/gpu_limits.h"
#include "internal/agent/pause_reasons.h"
#include "internal/agent/schedule.h"
#include "internal/config/config.h"
#include "internal/platform/host_load.h"

namespace talvoro::agent {

using SteadyTime = std::chrono::steady_clock::time_point;

// A condition that pauses once it has held for pause_after and resumes once
// its clear counterpart has held for resume_after. Between the two (over
// no longer, not yet clear) both waits start again.
class Hysteresis {
 public:
  Hysteresis(std::chrono::milliseconds pause_after, std::chrono::milliseconds resume_after)
      : pause_after_(pause_after), resume_after_(resume_after) {}
  // One look, covering since..now: over the limit, or clear of it (far
  // enough under to count toward the resume). Returns whether paused.
  bool Update(bool over, bool clear, SteadyTime since, SteadyTime now);
  bool paused() const { return paused_; }
  void Reset() { *this = Hysteresis(pause_after_, resume_after_); }

 private:
  std::chrono::milliseconds pause_after_;
  std::chrono::milliseconds resume_after_;
  bool paused_ = false;
  std::optional<SteadyTime> over_since_;
  std::optional<SteadyTime> clear_since_;
};

// The share of the processors, in percent, that other work than the
// node's took between two readings of the system's counters: busy time
// less the node's own process's CPU time and less, for each container
// running for the node, up to one processor (each is limited to one) over
// the wall time between. Never below 0.
double otherWorkPercent(double busy_seconds, double total_seconds, double own_seconds,
                        double wall_seconds, int64_t own_containers);

struct WatcherOptions {
  // The schedule's clock (tests pass one of their own).
  std::function<SystemTime()> now = [] { return std::chrono::system_clock::now(); };
  // The longest the schedule waits between looks, whatever the next change:
  // a clock that is set or a machine that slept is noticed within this.
  std::chrono::milliseconds schedule_period{30000};
  std::chrono::milliseconds gpu_period = kGpuPollPeriod;
  std::chrono::milliseconds gpu_resume_after{60000};
  std::chrono::milliseconds programs_period{5000};
  // Each reading of the processors' counters costs the kernel a formatting
  // of all of /proc/stat (tens of µs on a quiet machine, whatever the
  // length read), so they are read every 15 s rather than every 5: the
  // period divides both waits, which stay exactly 30 s of readings over
  // the limit and 2 min below it; a pause comes at most one period later
  // than the load's first 30 s.
  std::chrono::milliseconds cpu_period{15000};
  std::chrono::milliseconds cpu_pause_after{30000};
  std::chrono::milliseconds cpu_resume_after{120000};
  // How many containers run for the node now; unset: none.
  std::function<int64_t()> own_containers;
};

class Watchers {
 public:
  explicit Watchers(PauseSink& sink, WatcherOptions options = {});
  // Stops and joins the thread; the reasons it set stay as they are.
  ~Watchers();
  Watchers(const Watchers&) = delete;
  Watchers& operator=(const Watchers&) = delete;

  // Takes the settings (the start, and every reload): owner.schedule,
  // owner.backOff and node.limits.maxGpuTempC / maxPowerWatts. A watcher
  // whose setting is gone clears its reason; the thread starts when some
  // setting asks for a watcher and ends when none does.
  void Reconfigure(const config::Config& cfg);

  // Waits, until deadline at the most, for the thread's first round of
  // looks after the settings it started with (each watcher they ask for
  // has looked once and set its reason); at once when no thread runs. The
  // start waits for it before its first dial.
  void AwaitFirstLooks(SteadyTime deadline);

  // Whether the thread runs (for the tests of "no work when unused").
  bool running() const;

 private:
  struct Settings {
    std::vector<config::ScheduleSpan> schedule;
    GpuLimits gpu;
    config::BackOff back_off;
    bool operator==(const Settings&) const = default;
    bool any() const {
      return !schedule.empty() || gpu.any() || !back_off.Programs.empty() ||
             back_off.CpuPercent > 0;
    }
  };
  void run(std::stop_token stop);
  // Puts next in force: a watcher whose setting is gone clears its reason,
  // one whose setting changed looks again at once.
  void apply(const Settings& next);
  // Each look returns when it wants the next.
  SteadyTime lookAtSchedule(SteadyTime now);
  SteadyTime lookAtGpus(SteadyTime now, std::stop_token stop);
  SteadyTime lookAtPrograms(SteadyTime now);
  SteadyTime lookAtCpu(SteadyTime now);
  void setBackOff();
  void set(PauseSource source, std::optional<PauseReason> reason);

  PauseSink& sink_;
  const WatcherOptions options_;

  std::mutex reconfigure_mu_;  // one Reconfigure at a time
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Settings settings_;        // guarded by mu_
  bool changed_ = false;     // guarded by mu_: settings_ replaced, look again
  bool looked_ = false;      // guarded by mu_: a first round of looks is done
  std::jthread thread_;      // started and ended under mu_

  // The watchers' own state, the thread's alone (and Reconfigure's, once
  // the thread is joined).
  Settings in_force_;
  std::optional<std::string> schedule_line_;
  std::optional<ScheduleState> schedule_state_;  // as last searched
  SystemTime schedule_wall_{};                    // when, on both clocks
  SteadyTime schedule_steady_{};
  bool gpu_present_ = false;     // nvidia-smi found at the last look-up
  bool gpu_failing_ = false;     // logged: nvidia-smi failed
  Hysteresis gpu_;
  std::optional<std::string> gpu_line_;
  std::optional<std::string> program_line_;
  std::string running_program_;  // the one program_line_ names
  bool listing_failed_ = false;  // logged: the process list failed
  platform::ProgramWatch programs_;  // /proc and the names seen, kept
  platform::CpuCounters cpu_counters_;
  Hysteresis cpu_;
  std::optional<std::string> cpu_line_;
  struct CpuSample {
    double busy = 0;
    double total = 0;
    double own = 0;
    SteadyTime at;
  };
  std::optional<CpuSample> last_cpu_;
  std::optional<std::string> back_off_line_;  // the one set for kBackOff
  SteadyTime next_schedule_{};
  SteadyTime next_gpu_{};
  SteadyTime next_programs_{};
  SteadyTime next_cpu_{};
};

}  // namespace talvoro::agent
