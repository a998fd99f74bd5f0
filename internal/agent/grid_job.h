// The grid job runner's fixed parts: which worker image serves which job
// type, which job ids can name a job directory, and the `docker` command
// lines it runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/process.h"

namespace talvoro::agent {

struct JobImage {
  std::string_view type;
  std::string_view image;
};

// Job type to worker image; the look-up is exact and case-sensitive.
inline constexpr std::array<JobImage, 2> jobImages{{
    {"echo.v1", "talvoro/echo-worker:0.1.0"},
    {"embedding.v1", "talvoro/embedding-worker:0.1.0"},
}};

std::optional<std::string_view> imageFor(std::string_view type);

// Why id cannot be the name of a job directory directly inside the working
// directory, or nullopt when it can.
std::optional<std::string> refuseJobID(std::string_view id);

// `docker run` of image with job_dir (absolute) mounted at /job, locked down.
platform::Command dockerRunCommand(const std::string& job_dir, std::string_view image);

// The most of "output.json" that is read: far more than any honest worker
// writes; a larger file fails the job.
inline constexpr std::size_t kMaxOutputBytes = std::size_t{64} << 20;

// Why a job of type (one of jobImages) is not run on this node, or nullopt
// when it may be: node.allowedJobTypes, when not empty, names every type the
// owner allows.
std::optional<std::string> refuseJobType(const config::Node& node, std::string_view type);

// The job slots of one agent: node.maxConcurrentJobs (1 when below 1), and
// with node.limits.maxCpuPercent P set no more than the processors the
// owner grants, max(1, floor(usable_cpus * P / 100)), since each container
// is limited to one processor. P at 0 or below sets no limit; above 100 it
// counts as 100.
int64_t jobSlots(const config::Node& node, int usable_cpus);

// Seconds a job may run: maxJobSeconds, with 0 meaning 300.
int64_t jobSeconds(int64_t max_job_seconds);

}  // namespace talvoro::agent
