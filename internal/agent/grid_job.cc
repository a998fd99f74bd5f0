// The grid job runner: one job from its assignment to its final report, in a
// locked-down container started through the `docker` program.
#include "internal/agent/grid_job.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/agent/agent.h"
#include "internal/agent/containers.h"
#include "internal/agent/disk_limit.h"
#include "internal/agent/usage.h"
#include "internal/format/format.h"
#include "internal/json/members.h"
#include "internal/log/log.h"
#include "internal/platform/entry_name.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"

namespace talvoro::agent {
namespace {

// The job's id, claimed among the jobs of every connection (Node::ClaimJob).
class JobIDClaim {
 public:
  JobIDClaim(Node& node, std::string id, std::string type)
      : node_(node), id_(std::move(id)), held_(node_.ClaimJob(id_, std::move(type))) {}
  ~JobIDClaim() {
    if (held_) node_.DropJob(id_);
  }
  JobIDClaim(const JobIDClaim&) = delete;
  JobIDClaim& operator=(const JobIDClaim&) = delete;
  bool held() const { return held_; }

 private:
  Node& node_;
  std::string id_;
  bool held_;
};

// Removes the job directory with everything in it when the job ends,
// whatever way it ends; a failure leaves it without notice.
class JobDirRemover {
 public:
  explicit JobDirRemover(std::string dir) : dir_(std::move(dir)) {}
  ~JobDirRemover() {
    // The job's own two files one by one, and then the directory: when that
    // is all it holds, nothing needs a descriptor, so a node that is out of
    // them (which may be why the job failed) still leaves no directory.
    (void)platform::RemoveAll(dir_ + "/input.json");
    (void)platform::RemoveAll(dir_ + "/output.json");
    // Empty now unless the worker left more behind.
    if (!platform::RemoveEmptyDir(dir_)) (void)platform::RemoveAll(dir_);
  }
  JobDirRemover(const JobDirRemover&) = delete;
  JobDirRemover& operator=(const JobDirRemover&) = delete;

 private:
  std::string dir_;
};

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::string_view> imageFor(std::string_view type) {
  for (const auto& entry : jobImages) {
    if (entry.type == type) return entry.image;
  }
  return std::nullopt;
}

std::optional<std::string> refuseJobID(std::string_view id) {
  if (id.empty()) return "invalid job id: empty";
  if (id == "." || id == "..") return "invalid job id: \"" + std::string(id) + "\"";
  if (id.find_first_of("/\\") != std::string_view::npos) {
    return std::string("invalid job id: contains a path separator");
  }
  if (id.size() >= 2 && isASCIILetter(id[0]) && id[1] == ':') {
    return std::string("invalid job id: begins with a drive prefix");
  }
  // No file name can hold a NUL byte: the system would see only the part
  // before it, another job's directory perhaps.
  if (id.find('\0') != std::string_view::npos) return std::string("invalid job id: contains NUL");
  // Names the system itself would rewrite (on Windows into the working
  // directory, another job's directory or a device) are no directory of
  // the job's own either.
  if (auto why = platform::RefuseEntryName(id)) return "invalid job id: " + *why;
  return std::nullopt;
}

platform::Command dockerRunCommand(const std::string& job_dir, std::string_view image) {
  return platform::Command{"docker",
                           {"run", "--rm", "--network", "none", "--cap-drop", "ALL",
                            "--security-opt", "no-new-privileges", "--read-only", "--pids-limit",
                            "256", "--memory", "2048m", "--cpus", "1", "-v", job_dir + ":/job",
                            std::string(image), "--input", "/job/input.json", "--output",
                            "/job/output.json"},
                           false};
}

std::optional<std::string> refuseJobType(const config::Node& node, std::string_view type) {
  const auto& allowed = node.AllowedJobTypes;
  if (!allowed || allowed->empty()) return std::nullopt;
  for (const auto& t : *allowed) {
    if (t == type) return std::nullopt;
  }
  return "job type " + format::Quote(std::string(type)) + " is not in node.allowedJobTypes";
}

int64_t jobSlots(const config::Node& node, int usable_cpus) {
  const int64_t slots = node.MaxConcurrentJobs > 0 ? node.MaxConcurrentJobs : 1;
  const int64_t percent = node.Limits.MaxCpuPercent;
  if (percent <= 0) return slots;
  const int64_t granted =
      std::max<int64_t>(1, int64_t{std::max(usable_cpus, 1)} * std::min<int64_t>(percent, 100) / 100);
  return std::min(slots, granted);
}

int64_t jobSeconds(int64_t max_job_seconds) {
  return max_job_seconds == 0 ? 300 : max_job_seconds;
}

Status Agent::assignGridJob(json::Value job) {
  auto in_flight = std::make_shared<Node::InFlight>(node_, Node::Kind::kJob);
  metrics::Metrics* const m = node_->metrics();
  auto waiting = std::make_shared<metrics::GaugeHold>(m ? &m->jobs_waiting : nullptr);
  Semaphore::Work work = sem_.Enqueue(
      [self = shared_from_this(), in_flight = std::move(in_flight), waiting = std::move(waiting),
       job = std::move(job)]() mutable {
        waiting->Release();
        self->runGridJob(std::move(job));
        in_flight.reset();
      });
  // Queued: the job waits without a thread, and later runs on the thread of
  // the job whose slot it takes.
  if (!work) return {};
  return startGridJobThread(std::move(work));
}

Status Agent::startGridJobThread(Semaphore::Work work) {
  try {
    std::thread([self = shared_from_this(), work = std::move(work)]() mutable {
      // The slot passes from job to job on this thread until nobody waits.
      while (work) {
        // A job ends itself, final message included, whatever it meets;
        // this only keeps the thread and its slot from going with it.
        try {
          work();
        } catch (...) {
        }
        work = self->sem_.Release();
      }
    }).detach();
  } catch (const std::system_error& e) {
    // The job is lost with its thread; its slot goes back, and so do the
    // slots of any jobs it would pass to, which are lost alike (none can be
    // queued yet: the slot was free).
    for (auto next = sem_.Release(); next; next = sem_.Release()) {
    }
    return Fail(Error(std::string("start task: ") + e.what()));
  }
  return {};
}

void Agent::runGridJob(json::Value job) {
  const std::string id = json::StringMemberOrEmpty(job, "id");
  const std::string type = json::StringMemberOrEmpty(job, "type");
  json::Value input = nullptr;
  if (auto it = job.find("inputJson"); it != job.end()) input = std::move(*it);
  job = nullptr;  // the input is all that is needed of it from here on

  // Whatever happens on the way, the job ends in exactly one final message
  // and then its clean-up: the claim and the directory outlive the steps, so
  // that a step that throws still has its message sent before them.
  bool ended = false;
  std::optional<JobIDClaim> claim;
  std::optional<JobDirRemover> remove_dir;
  // The send errors are ignored: a message that cannot be written is lost,
  // and the job goes on as if it had gone out.
  metrics::Metrics* const m = node_->metrics();
  JobUsage usage(*node_, id, type);
  using Outcome = metrics::JobOutcome;
  const auto failed = [&](const std::string& text, Outcome outcome) {
    ended = true;
    (void)send({{"type", "job.failed"}, {"jobId", id}, {"errorMessage", text}});
    if (m) m->jobs.Inc(outcome);
    usage.Ended(false, text);
  };
  // The steps, each of which ends the job with a final message when it
  // fails.
  const auto steps = [&] {
    // Checking. A job that got its slot only after the node began to stop
    // or to pause has not started, and does not.
    if (node_->stopping()) return failed(kRefusedStopping, Outcome::kStopping);
    if (node_->paused()) return failed(kRefusedPaused, Outcome::kPaused);
    const auto image = imageFor(type);
    if (!image) return failed("unknown job type", Outcome::kRefused);
    if (auto refused = refuseJobType(cfg_->Node, type)) return failed(*refused, Outcome::kRefused);
    if (auto refused = refuseJobID(id)) return failed(*refused, Outcome::kRefused);
    const int64_t max_disk_mb = cfg_->Node.Limits.MaxDiskMb;
    if (auto refused = refuseForDisk(cfg_->Node.WorkingDir, max_disk_mb)) {
      return failed(*refused, Outcome::kRefused);
    }
    claim.emplace(*node_, id, type);
    if (!claim->held()) {
      // The earlier one goes on and sends its own final message for this id.
      return failed("an earlier assignment of job " + id +
                        " is still running on this node; this one was not run",
                    Outcome::kRefused);
    }

    (void)send({{"type", "job.accepted"}, {"jobId", id}});

    // Accepted: the job directory and its input.
    auto dir = platform::AbsJoin(cfg_->Node.WorkingDir, id);
    if (!dir) return failed(dir.error().message(), Outcome::kNodeError);
    bool fresh = false;
    if (auto made = platform::MkdirAll(*dir, 0755, &fresh); !made) {
      return failed(made.error().message(), Outcome::kNodeError);
    }
    remove_dir.emplace(*dir);
    // A directory left by a run that never ended is used as found, but an
    // output.json of that run must not pass for the result of this one.
    if (!fresh) {
      if (auto st = platform::RemoveAll(*dir + "/output.json"); !st) {
        return failed(st.error().message(), Outcome::kNodeError);
      }
    }
    if (auto st = platform::WriteFile(*dir + "/input.json", json::Write(input), 0644); !st) {
      return failed(st.error().message(), Outcome::kNodeError);
    }
    input = nullptr;

    (void)send({{"type", "job.started"}, {"jobId", id}});

    // Running.
    const auto deadline = platform::DeadlineAfter(jobSeconds(cfg_->Node.Limits.MaxJobSeconds));
    std::optional<platform::ProcessResult> ran;
    // Set by the disk limit's guard, which is joined before it is read.
    std::optional<std::string> disk_limit_ended;
    // The pause in force when the job starts running; ends it like the
    // stop once that pause's grace is over.
    const std::stop_token pause_ending = node_->pauseEndingToken();
    {
      const metrics::GaugeHold running(m ? &m->jobs_running : nullptr);
      const auto began = std::chrono::steady_clock::now();
      // Ended as at the deadline by the node's end of work (the stop's, or
      // the pause's once its grace is over), or by the disk limit once the
      // job's directory takes the working directory past it.
      std::stop_source end_job;
      const std::stop_callback on_ending(node_->endingToken(), [&] { end_job.request_stop(); });
      const std::stop_callback on_pause_ending(pause_ending, [&] { end_job.request_stop(); });
      std::optional<DiskGuard> disk_guard;
      if (max_disk_mb > 0) {
        disk_guard.emplace(cfg_->Node.WorkingDir, *dir, max_disk_mb,
                           [&](const std::string& why) {
                             disk_limit_ended = why;
                             end_job.request_stop();
                           });
      }
      ran.emplace(platform::RunProcess(dockerRunCommand(*dir, *image), deadline,
                                       end_job.get_token()));
      usage.Ran(std::chrono::steady_clock::now() - began);
      if (m) m->job_duration.Observe(std::chrono::steady_clock::now() - began);
    }
    const auto& run = *ran;
    const auto clean_up = [&] {
      removeJobContainers(*dir);
      if (m) m->job_container_cleanups.Inc();
    };
    if (!run.status && disk_limit_ended) {
      failed(*disk_limit_ended, Outcome::kDeadline);
      if (run.signaled) clean_up();
      return;
    }
    if (!run.status && run.killed_at_deadline && node_->ending()) {
      failed(kJobEndedByStop, Outcome::kStopping);
      if (run.signaled) clean_up();
      return;
    }
    if (!run.status && run.killed_at_deadline && pause_ending.stop_requested()) {
      failed(kJobEndedByPause, Outcome::kPaused);
      if (run.signaled) clean_up();
      return;
    }
    if (!run.status) {
      usage.ReasonIs(run.status.error().message());
      std::string stderr_text = run.stderr_output;
      if (run.stderr_dropped > 0) {
        stderr_text += "\n[" + std::to_string(run.stderr_dropped) +
                       " more bytes of standard error not kept]\n";
      }
      failed(run.status.error().message() + ": " + stderr_text,
             run.killed_at_deadline ? Outcome::kDeadline : Outcome::kWorkerError);
      // A client that did not exit by itself (killed at the deadline, or by
      // anyone else: an operator, the OOM killer) leaves its container running.
      if (run.signaled) clean_up();
      return;
    }

    // Collecting: no honest worker writes this much, and a file that claims
    // more (a sparse one claims what it likes) must not take the memory.
    auto output = platform::ReadRegularFile(*dir + "/output.json", kMaxOutputBytes);
    if (!output) return failed("no output: " + output.error().message(), Outcome::kNoOutput);
    json::Value result = json::ParseValue(*output).value_or(nullptr);
    output = std::string();
    ended = true;
    (void)send({{"type", "job.completed"}, {"jobId", id}, {"outputJson", std::move(result)}});
    if (m) m->jobs.Inc(Outcome::kCompleted);
    usage.Ended(true, {});
    // The id is the server's text: a line feed in it must not start a line.
    logging::Print(format::EscapeControls("job " + id + " completed"));
  };
  try {
    steps();
  } catch (const std::exception& e) {
    if (!ended) {
      try {
        failed(std::string("internal error: ") + e.what(), Outcome::kNodeError);
      } catch (...) {
      }
    }
  } catch (...) {
    if (!ended) {
      try {
        failed("internal error", Outcome::kNodeError);
      } catch (...) {
      }
    }
  }
}

}  // namespace talvoro::agent
