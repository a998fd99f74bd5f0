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

// Seconds a job may run: maxJobSeconds, with 0 meaning 300.
int64_t jobSeconds(int64_t max_job_seconds);

}  // namespace talvoro::agent
