// The GPU limits of the owner (node.limits.maxGpuTempC, maxPowerWatts):
// nvidia-smi's answer read, and whether the node should pause for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/platform/process.h"

namespace talvoro::agent {

// One line of `nvidia-smi --query-gpu=index,temperature.gpu,power.draw,
// power.limit --format=csv,noheader,nounits`. A field the GPU does not
// report ("[N/A]", "[Not Supported]", empty) is absent.
struct GpuReading {
  int64_t index = 0;
  std::optional<double> temp_c;
  std::optional<double> power_w;
  std::optional<double> power_limit_w;
  bool operator==(const GpuReading&) const = default;
};

// The command run every kGpuPollPeriod, without a shell.
platform::Command gpuQueryCommand();
inline constexpr std::chrono::seconds kGpuPollPeriod{10};
// How long one run of nvidia-smi may take.
inline constexpr int64_t kGpuQuerySeconds = 5;

// Parses the whole answer: one GPU a line (blank lines skipped), four
// comma-separated fields each. A line with another number of fields, or an
// index or value that is neither a number nor a bracketed "not available",
// fails the whole answer: nothing of a half-understood answer is used.
Result<std::vector<GpuReading>> parseGpuReadings(std::string_view text);

struct GpuLimits {
  int64_t max_temp_c = 0;       // 0 or below: none
  int64_t max_power_watts = 0;  // 0 or below: none
  bool operator==(const GpuLimits&) const = default;
  bool any() const { return max_temp_c > 0 || max_power_watts > 0; }
};

// Over a limit: the pause line for the first GPU over one, e.g. "paused:
// GPU 0 at 86 °C, limit 80 °C" or "paused: GPU 1 drawing 312 W, limit 250
// W"; nullopt when none is over.
std::optional<std::string> gpuOverLimit(const std::vector<GpuReading>& gpus,
                                        const GpuLimits& limits);
// Every GPU at least 5 °C under the temperature limit and 10% under the
// power limit (a value a GPU does not report counts as under).
bool gpusWellUnder(const std::vector<GpuReading>& gpus, const GpuLimits& limits);

}  // namespace talvoro::agent
