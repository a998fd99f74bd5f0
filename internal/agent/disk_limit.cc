/*
 * Measures directory trees against a limit in MiB, once before a job starts and repeatedly while
 * it runs. The first check returns a refusal text or nothing; the guard's thread walks the job's
 * directory each period and turns to the whole working directory only after the job's has grown.
 * Both judge a walk by the same helper, so a walk cut short counts as over in either.
 */
#include "internal/agent/disk_limit.h"

#include <utility>

#include "internal/platform/fs.h"

namespace talvoro::agent {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Saturates instead of wrapping: 2^44 MiB would be 2^64 bytes, so from there on the result is
// UINT64_MAX, which no byte count exceeds. A negative max_mb turns into a huge unsigned value and
// saturates too.
uint64_t limitBytes(int64_t max_mb) {
  const auto mb = static_cast<uint64_t>(max_mb);
  return mb > UINT64_MAX / kMiB ? UINT64_MAX : mb * kMiB;
}

bool over(const platform::DirUsage& usage, uint64_t max_bytes) {
  return !usage.complete || usage.bytes > max_bytes;
}

}  // namespace

std::optional<std::string> refuseForDisk(const std::string& working_dir, int64_t max_mb) {
  if (max_mb <= 0) return std::nullopt;
  const auto usage = platform::MeasureDir(working_dir, kDiskWalkEntries);
  if (!over(usage, limitBytes(max_mb))) return std::nullopt;
  if (!usage.complete) {
    return "working directory holds more than " + std::to_string(kDiskWalkEntries) +
           " entries; node.limits.maxDiskMb is " + std::to_string(max_mb) + " MiB";
  }
  // Rounded up, so that one byte over a limit of 100 MiB reads as 101 MiB and not as 100, more
  // than 100.
  return "working directory holds " + std::to_string((usage.bytes + kMiB - 1) / kMiB) +
         " MiB, more than node.limits.maxDiskMb (" + std::to_string(max_mb) + " MiB)";
}

std::string diskLimitEndedText(int64_t max_mb, bool entries) {
  if (entries) {
    return "job ended: the working directory holds more entries than one walk of "
           "node.limits.maxDiskMb (" +
           std::to_string(max_mb) + " MiB) looks at, which counts as over it";
  }
  return "job ended: its directory took the working directory past node.limits.maxDiskMb (" +
         std::to_string(max_mb) + " MiB)";
}

DiskGuard::DiskGuard(std::string working_dir, std::string job_dir, int64_t max_mb,
                     std::function<void(const std::string& why)> over,
                     std::chrono::milliseconds period, uint64_t max_entries)
    : working_dir_(std::move(working_dir)),
      job_dir_(std::move(job_dir)),
      max_mb_(max_mb),
      max_bytes_(limitBytes(max_mb)),
      over_(std::move(over)),
      period_(period),
      max_entries_(max_entries),
      thread_([this] { run(); }) {}

DiskGuard::~DiskGuard() {
  ending_.Set();
  thread_.join();
}

// Calls over_ on the guard's own thread, so the callback must not destroy the guard: the
// destructor would join the thread it runs on.
void DiskGuard::run() {
  uint64_t last_own = 0;
  for (;;) {
    if (ending_.WaitUntil(Ending::Clock::now() + period_)) return;
    const auto own = platform::MeasureDir(job_dir_, max_entries_);
    const bool grew = own.bytes > last_own || !own.complete;
    last_own = own.bytes;
    if (over(own, max_bytes_)) {
      over_(diskLimitEndedText(max_mb_, !own.complete));
      return;
    }
    // Growth is measured against the previous walk, not the peak: with 10, 4 and then 6 MiB, the
    // third walk counts as growth.
    if (!grew) continue;
    if (const auto all = platform::MeasureDir(working_dir_, max_entries_); over(all, max_bytes_)) {
      over_(diskLimitEndedText(max_mb_, !all.complete));
      return;
    }
  }
}

}  // namespace talvoro::agent
