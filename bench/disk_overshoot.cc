// How far a fast writer gets past node.limits.maxDiskMb before the job's
// disk guard (one walk of the working directory every second) ends it: a
// writer thread puts 1 MiB pieces into a job directory, as fast as the disk
// takes them or at a set rate, until the guard calls; the overshoot is what
// it had written by then beyond the limit. The end of the job itself (the
// docker process killed) comes after that call and is not counted.
//
//   disk_overshoot [limit-MiB=64] [rounds=3]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/disk_limit.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
  double written_mib = 0;
  double seconds = 0;
};

// Writes until the guard calls (or 3 GiB, which a shared disk can spare), at rate MiB/s (0: as fast as
// possible).
Run Measure(const fs::path& work, int64_t limit_mib, double rate) {
  const fs::path job = work / "job";
  fs::create_directories(job);
  std::atomic<bool> over{false};
  std::atomic<int64_t> written{0};
  const auto began = Clock::now();
  Run run;
  {
    talvoro::agent::DiskGuard guard(work.string(), job.string(), limit_mib, [&](const std::string&) {
      if (!over.exchange(true)) {
        run.seconds = std::chrono::duration<double>(Clock::now() - began).count();
        run.written_mib = static_cast<double>(written.load()) / (1 << 20);
      }
    });
    const std::string mib(std::size_t{1} << 20, 'w');
    std::ofstream out(job / "data", std::ios::binary);
    for (int64_t i = 0; i < 3072 && !over; ++i) {
      out.write(mib.data(), static_cast<std::streamsize>(mib.size())).flush();
      written += 1 << 20;
      if (rate > 0) {
        std::this_thread::sleep_until(began + std::chrono::duration<double>((i + 1) / rate));
      }
    }
  }
  fs::remove_all(job);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t limit = argc > 1 ? std::atoll(argv[1]) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  char dir_template[] = "/tmp/disk-overshoot-XXXXXX";
  const fs::path work = ::mkdtemp(dir_template);
  std::printf("limit %lld MiB, a walk every %lld ms, working directory %s\n",
              static_cast<long long>(limit),
              static_cast<long long>(talvoro::agent::kDiskCheckPeriod.count()), work.c_str());
  std::printf("%-12s %6s %14s %14s %12s\n", "writer", "round", "written MiB", "overshoot MiB",
              "after s");
  for (const double rate : {0.0, 200.0, 50.0}) {
    for (int r = 1; r <= rounds; ++r) {
      const Run run = Measure(work, limit, rate);
      const std::string name = rate == 0 ? "full speed" : std::to_string(static_cast<int>(rate)) + " MiB/s";
      std::printf("%-12s %6d %14.0f %14.0f %12.2f\n", name.c_str(), r, run.written_mib,
                  run.written_mib - static_cast<double>(limit), run.seconds);
      std::fflush(stdout);
    }
  }
  fs::remove_all(work);
  return 0;
}
