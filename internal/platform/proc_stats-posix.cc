#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/platform/proc_stats.h"

namespace talvoro::platform {
namespace {

// The wall-clock time of the boot, in seconds since the epoch, as the kernel
// reckons it for /proc/stat's btime (the real-time clock less the time since
// boot, suspensions included), but from the clocks: a service whose /proc
// shows only processes (ProcSubset=pid) cannot read /proc/stat.
std::optional<double> BootTime() {
  timespec real{};
  timespec boot{};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
    return std::nullopt;
  }
  return static_cast<double>(real.tv_sec - boot.tv_sec) +
         static_cast<double>(real.tv_nsec - boot.tv_nsec) / 1e9;
}

// The start time from /proc/self/stat; the CPU time from getrusage and the
// sizes from /proc/self/statm, the same figures as stat's utime, stime,
// vsize and rss, but also where stat's are zeros (qemu-user answers
// /proc/self/stat for the emulated program with little more than its pid
// and start time).
void ReadStat(ProcessFigures& p) {
  const long tick = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  rusage use{};
  if (::getrusage(RUSAGE_SELF, &use) == 0) {
    const auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    p.cpu_seconds = seconds(use.ru_utime) + seconds(use.ru_stime);
  }
  {
    std::ifstream statm("/proc/self/statm");
    long long size = 0;
    long long resident = 0;
    if (page > 0 && (statm >> size >> resident)) {
      p.virtual_bytes = static_cast<int64_t>(size) * page;
      p.resident_bytes = static_cast<int64_t>(resident) * page;
    }
  }
  std::ifstream f("/proc/self/stat");
  std::string line;
  if (!std::getline(f, line)) return;
  // The command name (field 2) may hold spaces and parentheses: the fields
  // after it are counted from its last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos || tick <= 0) return;
  std::istringstream rest(line.substr(close + 2));
  // Field 3 is rest's first; starttime is 22.
  std::array<std::string, 20> f3{};
  for (size_t i = 0; i < f3.size() && (rest >> f3[i]); ++i) {
  }
  try {
    const double since_boot = static_cast<double>(std::stoull(f3[19])) / static_cast<double>(tick);
    if (const auto boot = BootTime()) p.start_time_seconds = *boot + since_boot;
  } catch (const std::exception&) {
  }
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures p;
  ReadStat(p);
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int64_t n = 0;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    p.open_descriptors = n - 1;  // the directory's own descriptor
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    p.max_descriptors = static_cast<int64_t>(lim.rlim_cur);
  }
  return p;
}

}  // namespace talvoro::platform
