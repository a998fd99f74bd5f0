// node.limits.maxDiskMb: the most the working directory may hold. A job
// that would start while it holds more is refused; a running job whose
// directory takes it past the limit is ended, found by a walk of the
// working directory every kDiskCheckPeriod.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "internal/agent/sync.h"

namespace talvoro::agent {

// Between two walks of a running job's guard.
inline constexpr std::chrono::milliseconds kDiskCheckPeriod{1000};
// The most entries one walk looks at: the walk's cost stays bounded however
// many files a worker makes. A tree with more counts as over the limit.
inline constexpr uint64_t kDiskWalkEntries = 100000;

// Why no job may start now, or nullopt: with max_mb set (above 0), the
// working directory holds more than max_mb MiB (or more entries than one
// walk looks at).
std::optional<std::string> refuseForDisk(const std::string& working_dir, int64_t max_mb);

// The errorMessage of a job ended by the limit; entries: the walk stopped at
// kDiskWalkEntries rather than at the size.
std::string diskLimitEndedText(int64_t max_mb, bool entries = false);

// Watches the working directory while one job runs, on a thread of its own:
// once it holds more than max_mb MiB and the job's own directory grew since
// the last walk (it is this job that pushes it past), or the job's
// directory alone holds more, it calls over once, with the job's
// errorMessage, and stops walking. A tree of more than max_entries entries
// counts as over the limit, and the message says so.
class DiskGuard {
 public:
  DiskGuard(std::string working_dir, std::string job_dir, int64_t max_mb,
            std::function<void(const std::string& why)> over,
            std::chrono::milliseconds period = kDiskCheckPeriod,
            uint64_t max_entries = kDiskWalkEntries);
  // Stops the walks and joins the thread.
  ~DiskGuard();
  DiskGuard(const DiskGuard&) = delete;
  DiskGuard& operator=(const DiskGuard&) = delete;

 private:
  void run();

  const std::string working_dir_;
  const std::string job_dir_;
  const int64_t max_mb_;
  const uint64_t max_bytes_;
  const std::function<void(const std::string& why)> over_;
  const std::chrono::milliseconds period_;
  const uint64_t max_entries_;
  // The end of the walks: a flag, not a stop token. The guard ends with
  // every job, while its thread waits between two walks; a wait on a stop
  // token that ends while its stop is being requested can hang for good
  // with MinGW-w64's libstdc++ (see Ending), and with it the job's thread
  // and its slot.
  Ending ending_;
  std::thread thread_;  // last: started once the rest is set
};

}  // namespace talvoro::agent
