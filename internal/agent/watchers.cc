/*
 * Pauses the node for its owner's schedule, GPU limits and back-off settings. Reconfigure stores
 * new settings and starts, wakes or ends one thread; run puts them in force through apply, sleeps
 * until the nearest due look, and makes the looks that are due. Each look updates its own line and
 * returns the time of its next one. Schedule and GPU looks tell the sink themselves, while the
 * program and CPU looks share one source, which setBackOff settles. mu_ guards only the hand-over,
 * so looks and sink calls run without it.
 */
#include "internal/agent/watchers.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "internal/format/format.h"
#include "internal/log/log.h"
#include "internal/platform/host_load.h"
#include "internal/platform/platform.h"
#include "internal/platform/process.h"

namespace talvoro::agent {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// A look due at the schedule's change is made this much after it, so that
// the look falls past the change and not a hair before it.
constexpr milliseconds kPastChange{50};
// A wall clock that moved this much more or less than the steady one was
// set (or the machine slept).
constexpr std::chrono::seconds kClockJump{2};

std::string percentText(double p) { return std::to_string(std::lround(p)) + "%"; }

}  // namespace

// A wait counts from since, the start of the span this look covers. With a 30 s wait and looks at
// 15 s and 30 s, each covering the 15 s before it, the first one over the limit starts the wait at
// 0 and the second pauses.
bool Hysteresis::Update(bool over, bool clear, SteadyTime since, SteadyTime now) {
  if (over) {
    if (!over_since_) over_since_ = since;
  } else {
    over_since_.reset();
  }
  if (clear) {
    if (!clear_since_) clear_since_ = since;
  } else {
    clear_since_.reset();
  }
  if (!paused_ && over_since_ && now - *over_since_ >= pause_after_) {
    paused_ = true;
  } else if (paused_ && clear_since_ && now - *clear_since_ >= resume_after_) {
    paused_ = false;
  }
  return paused_;
}

// Over 15 s on 8 processors the total is 120 s. With 60 s busy, 3 s of the node's own and 2
// containers, 60 - 3 - 30 leaves 27 s, or 22.5%. With 4 containers the rest is -3 s, which the
// clamp makes 0.
double otherWorkPercent(double busy_seconds, double total_seconds, double own_seconds,
                        double wall_seconds, int64_t own_containers) {
  if (total_seconds <= 0) return 0;
  double other = busy_seconds - std::max(0.0, own_seconds);
  // The node's containers run under the engine, not in the node's process
  // tree, and the system does not say how much of its busy time was theirs:
  // each may have taken up to its one processor.
  other -= static_cast<double>(std::max<int64_t>(0, own_containers)) * std::max(0.0, wall_seconds);
  return std::clamp(other / total_seconds * 100.0, 0.0, 100.0);
}

// gpu_ and cpu_ read the member options_, declared before them, because the parameter is moved
// from by then. The GPU wait of 0 pauses at the first look over a limit.
Watchers::Watchers(PauseSink& sink, WatcherOptions options)
    : sink_(sink),
      options_(std::move(options)),
      gpu_(milliseconds(0), options_.gpu_resume_after),
      cpu_(options_.cpu_pause_after, options_.cpu_resume_after) {}

Watchers::~Watchers() {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined after its release: the thread needs mu_ to leave its
    // wait, so a join under the lock would not return.
    thread = std::move(thread_);
  }
  // jthread's destruction asks it to stop, which wakes its wait, and joins.
}

void Watchers::AwaitFirstLooks(SteadyTime deadline) {
  std::unique_lock lock(mu_);
  // A thread ended before its first looks also ends this wait, as Reconfigure empties thread_ and
  // notifies.
  cv_.wait_until(lock, deadline, [&] { return looked_ || !thread_.joinable(); });
}

bool Watchers::running() const {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

void Watchers::Reconfigure(const config::Config& cfg) {
  Settings next;
  next.schedule = cfg.Owner.Schedule;
  next.gpu = {cfg.Node.Limits.MaxGpuTempC, cfg.Node.Limits.MaxPowerWatts};
  next.back_off = cfg.Owner.BackOff;
  // Held through the join below, which runs without mu_: otherwise a second call could start a new
  // thread while the old one still uses the watchers' state.
  std::lock_guard reconfiguring(reconfigure_mu_);
  std::jthread ended;
  {
    std::lock_guard lock(mu_);
    settings_ = next;
    changed_ = true;
    if (next.any() && !thread_.joinable()) {
      // changed_ is already set, so the thread applies the settings before it looks at anything.
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
      return;
    }
    if (!next.any()) ended = std::move(thread_);
    cv_.notify_all();
  }
  if (!ended.joinable()) return;
  ended.request_stop();
  ended.join();
  // The thread is gone: what it set is cleared here.
  apply(Settings{});
}

void Watchers::set(PauseSource source, std::optional<PauseReason> reason) {
  sink_.SetPauseReason(source, std::move(reason));
}

// Compares next with in_force_ part by part, so a reload that leaves a setting alone keeps its
// pause and its waits.
void Watchers::apply(const Settings& next) {
  const auto now = Steady::now();
  if (next.schedule != in_force_.schedule) {
    schedule_state_.reset();
    // Cleared here only when the schedule is gone. After a mere change the old reason stands until
    // the look, so the node does not resume in between.
    if (next.schedule.empty() && schedule_line_) {
      schedule_line_.reset();
      set(PauseSource::kSchedule, std::nullopt);
    }
    next_schedule_ = now;
  }
  if (next.gpu.max_temp_c != in_force_.gpu.max_temp_c ||
      next.gpu.max_power_watts != in_force_.gpu.max_power_watts) {
    const bool was_on = in_force_.gpu.any() && gpu_present_;
    gpu_present_ = false;
    if (next.gpu.any()) {
      gpu_present_ = platform::LookPath("nvidia-smi").has_value();
      if (!gpu_present_ && !was_on) {
        logging::Print("GPU limits: nvidia-smi not found \u2014 the node runs without GPU limits");
      }
    }
    if (!gpu_present_) {
      gpu_.Reset();
      gpu_failing_ = false;
      if (gpu_line_) {
        gpu_line_.reset();
        set(PauseSource::kGpu, std::nullopt);
      }
    }
    next_gpu_ = now;
  }
  if (next.back_off != in_force_.back_off) {
    if (next.back_off.Programs.empty()) program_line_.reset();
    if (next.back_off.CpuPercent <= 0) {
      cpu_.Reset();
      cpu_line_.reset();
      last_cpu_.reset();
    }
    next_programs_ = now;
    next_cpu_ = now;
  }
  in_force_ = next;
  setBackOff();
}

void Watchers::run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (changed_) {
        // Copied so that apply, which may search the path and call the sink, runs without mu_ and
        // does not hold up Reconfigure.
        const Settings next = settings_;
        changed_ = false;
        lock.unlock();
        apply(next);
        lock.lock();
        continue;
      }
      // Woken by a change of the settings anyway; the hour only keeps the
      // time point far from the clock's end.
      SteadyTime due = Steady::now() + std::chrono::hours(1);
      if (!in_force_.schedule.empty()) due = std::min(due, next_schedule_);
      if (in_force_.gpu.any() && gpu_present_) due = std::min(due, next_gpu_);
      if (!in_force_.back_off.Programs.empty()) due = std::min(due, next_programs_);
      if (in_force_.back_off.CpuPercent > 0) due = std::min(due, next_cpu_);
      // Ends at the due time, on a stop or on a change; a change goes back to the top to be
      // applied before any look.
      cv_.wait_until(lock, stop, due, [&] { return changed_; });
      if (stop.stop_requested()) return;
      if (changed_) continue;
    }
    const auto now = Steady::now();
    if (!in_force_.schedule.empty() && now >= next_schedule_) next_schedule_ = lookAtSchedule(now);
    if (in_force_.gpu.any() && gpu_present_ && now >= next_gpu_) {
      next_gpu_ = lookAtGpus(now, stop);
    }
    bool back_off = false;
    if (!in_force_.back_off.Programs.empty() && now >= next_programs_) {
      next_programs_ = lookAtPrograms(now);
      back_off = true;
    }
    if (in_force_.back_off.CpuPercent > 0 && now >= next_cpu_) {
      next_cpu_ = lookAtCpu(now);
      back_off = true;
    }
    // Once, after both looks, so that a program's end while the CPU line stands swaps one reason
    // for the other with no gap.
    if (back_off) setBackOff();
    // Every watcher in force has looked once since the thread began (each
    // was due at once when its setting came).
    std::lock_guard lock(mu_);
    // Settings that changed during the round have not been looked at yet, so it does not count as
    // the first.
    if (!looked_ && !changed_) {
      looked_ = true;
      cv_.notify_all();
    }
  }
}

SteadyTime Watchers::lookAtSchedule(SteadyTime now) {
  const SystemTime wall = options_.now();
  // The search for the next change walks up to eight days of minutes: it is
  // made again only once that change is due, or when the wall clock moved
  // otherwise than the steady one (set, or a machine that slept).
  if (!schedule_state_ || (schedule_state_->change && wall >= *schedule_state_->change) ||
      abs((wall - schedule_wall_) - (now - schedule_steady_)) > kClockJump) {
    // If the wall clock moved 630 s and the steady one 30 s since the last search, the 600 s
    // between them exceed kClockJump.
    schedule_state_ = scheduleAt(in_force_.schedule, wall);
    schedule_wall_ = wall;
    schedule_steady_ = now;
  }
  const ScheduleState state = *schedule_state_;
  if (state.working) {
    if (schedule_line_) {
      schedule_line_.reset();
      set(PauseSource::kSchedule, std::nullopt);
    }
  } else {
    std::string line = schedulePauseLine(state);
    if (line != schedule_line_) {
      schedule_line_ = line;
      set(PauseSource::kSchedule, PauseReason{std::move(line), state.change});
    }
  }
  SteadyTime next = now + options_.schedule_period;
  if (state.change) {
    // A change 10 s away gives a look after 10.05 s instead of the full period. One already past
    // gives a negative span, which the max below lifts to 50 ms so that the thread does not spin.
    const auto until = duration_cast<milliseconds>(*state.change - wall) + kPastChange;
    next = std::min(next, now + std::max(until, kPastChange));
  }
  return next;
}

SteadyTime Watchers::lookAtGpus(SteadyTime now, std::stop_token stop) {
  const auto ran = platform::RunProcess(gpuQueryCommand(), platform::DeadlineAfter(kGpuQuerySeconds),
                                        stop);
  // A stopped query says nothing about the GPUs, so the state and the reason stay as they are.
  if (stop.stop_requested()) return now + options_.gpu_period;
  Result<std::vector<GpuReading>> gpus = Fail(Error("not run"));
  if (ran.status) {
    gpus = parseGpuReadings(ran.stdout_output);
  } else {
    gpus = Fail(ran.status.error());
  }
  if (!gpus) {
    if (!gpu_failing_) {
      gpu_failing_ = true;
      logging::Print(format::EscapeControls("GPU limits: nvidia-smi failed (" +
                                            gpus.error().message() +
                                            ") \u2014 the node runs without GPU limits"));
    }
    // Without readings the limits cannot be judged, so the node resumes and the waits start anew.
    gpu_.Reset();
    if (gpu_line_) {
      gpu_line_.reset();
      set(PauseSource::kGpu, std::nullopt);
    }
    return now + options_.gpu_period;
  }
  gpu_failing_ = false;
  const auto over = gpuOverLimit(*gpus, in_force_.gpu);
  // A reading is a moment, not a span, so now serves as both ends. Between over and well under, a
  // pause stays and the wait to resume starts again.
  const bool paused = gpu_.Update(over.has_value(), gpusWellUnder(*gpus, in_force_.gpu), now, now);
  if (paused && !gpu_line_ && over) {
    gpu_line_ = *over;
    set(PauseSource::kGpu, PauseReason{*over, std::nullopt});
  } else if (!paused && gpu_line_) {
    gpu_line_.reset();
    set(PauseSource::kGpu, std::nullopt);
  }
  return now + options_.gpu_period;
}

SteadyTime Watchers::lookAtPrograms(SteadyTime now) {
  auto running = programs_.Running(in_force_.back_off.Programs);
  if (!running) {
    if (!listing_failed_) {
      listing_failed_ = true;
      logging::Print(format::EscapeControls("back off: cannot list the running programs (" +
                                            running.error().message() + ")"));
    }
    // A failed listing counts as no program running, so it cannot hold the node paused.
    program_line_.reset();
  } else {
    listing_failed_ = false;
    if (running->empty()) {
      program_line_.reset();
    } else if (!program_line_ ||
               std::find(running->begin(), running->end(), running_program_) == running->end()) {
      // The program named stays named while it runs.
      running_program_ = running->front();
      program_line_ = "paused: " + running_program_ + " is running";
    }
  }
  return now + options_.programs_period;
}

SteadyTime Watchers::lookAtCpu(SteadyTime now) {
  const auto times = cpu_counters_.Read();
  if (!times) {
    // Only the baseline is dropped: cpu_ and its line stay, so a pause outlasts a failed reading.
    last_cpu_.reset();
    return now + options_.cpu_period;
  }
  const CpuSample sample{times->busy_seconds, times->total_seconds,
                         platform::ProcessCpuSeconds(), now};
  // The counters are running totals, so the first reading gives no share and only starts the next
  // span.
  if (last_cpu_) {
    const double wall = std::chrono::duration<double>(now - last_cpu_->at).count();
    const int64_t containers = options_.own_containers ? options_.own_containers() : 0;
    const double other = otherWorkPercent(sample.busy - last_cpu_->busy,
                                          sample.total - last_cpu_->total,
                                          sample.own - last_cpu_->own, wall, containers);
    // The share is clamped to 100, so a limit of 100 or more is never exceeded and never pauses.
    const double limit = static_cast<double>(std::min<int64_t>(in_force_.back_off.CpuPercent, 100));
    const bool paused = cpu_.Update(other > limit, other <= limit, last_cpu_->at, now);
    if (paused && !cpu_line_) {
      // Worded once per pause, so a changing share is not sent to the sink at each look.
      cpu_line_ = "paused: processors busy with other work (" + percentText(other) + ", limit " +
                  percentText(limit) + ")";
    } else if (!paused) {
      cpu_line_.reset();
    }
  }
  last_cpu_ = sample;
  return now + options_.cpu_period;
}

void Watchers::setBackOff() {
  // A running program is named ahead of busy processors; the CPU line shows once the program is
  // gone.
  std::optional<std::string> line = program_line_ ? program_line_ : cpu_line_;
  if (line == back_off_line_) return;
  back_off_line_ = line;
  if (line) {
    set(PauseSource::kBackOff, PauseReason{*line, std::nullopt});
  } else {
    set(PauseSource::kBackOff, std::nullopt);
  }
}

}  // namespace talvoro::agent
