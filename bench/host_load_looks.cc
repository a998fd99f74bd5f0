// The CPU one look of the backing off costs, in the looking thread: the
// processor counters read by opening /proc/stat each time beside a kept
// descriptor read from its start with reads of several sizes, and the
// process list read whole each time (every process's name) beside the
// watch that keeps /proc open and the names it read, with the bare listing
// of /proc as the floor of both. Each is measured back to back (caches
// warm) and spaced as the watcher makes them (a pause between looks, which
// leaves the caches to other work).
//
//   host_load_looks [looks=400] [spaced-ms=20]
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/host_load.h"

namespace {

namespace pf = talvoro::platform;

int64_t ThreadCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Microseconds of the thread's CPU per look, over looks of look(), with
// spaced_ms between them (not counted).
double PerLook(const std::function<void()>& look, int looks, int spaced_ms) {
  look();  // the first look opens what is kept
  int64_t cpu = 0;
  for (int i = 0; i < looks; ++i) {
    if (spaced_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(spaced_ms));
    const int64_t t0 = ThreadCpuNs();
    look();
    cpu += ThreadCpuNs() - t0;
  }
  return static_cast<double>(cpu) / 1e3 / looks;
}

std::size_t Processes() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) n += (e->d_name[0] >= '0' && e->d_name[0] <= '9');
  ::closedir(d);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int looks = argc > 1 ? std::atoi(argv[1]) : 400;
  const int spaced = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::vector<std::string> names{"game.exe", "kdenlive", "blender"};

  const int stat_fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  char buf[8192];
  pf::CpuCounters counters;
  pf::ProgramWatch watch;
  DIR* proc = ::opendir("/proc");
  struct Case {
    const char* name;
    std::function<void()> look;
  };
  const std::vector<Case> cases = {
      {"/proc/stat open, read 512, close", [&] { (void)pf::SystemCpuTimes(); }},
      {"/proc/stat kept, pread 128", [&] { (void)!::pread(stat_fd, buf, 128, 0); }},
      {"/proc/stat kept, pread 512", [&] { (void)!::pread(stat_fd, buf, 512, 0); }},
      {"/proc/stat kept, pread 8192", [&] { (void)!::pread(stat_fd, buf, sizeof buf, 0); }},
      {"CpuCounters::Read", [&] { (void)counters.Read(); }},
      {"/proc listing alone (kept, rewound)",
       [&] {
         ::rewinddir(proc);
         while (::readdir(proc) != nullptr) {
         }
       }},
      {"ProgramsRunning (every name)", [&] { (void)pf::ProgramsRunning(names); }},
      {"ProgramWatch::Running (kept names)", [&] { (void)watch.Running(names); }},
  };
  std::printf("%zu processes, %d looks each, spaced by %d ms\n", Processes(), looks, spaced);
  std::printf("%-40s %14s %14s\n", "look", "µs back to back", "µs spaced");
  for (const Case& c : cases) {
    const double hot = PerLook(c.look, looks, 0);
    const double cold = PerLook(c.look, looks / 4 > 0 ? looks / 4 : 1, spaced);
    std::printf("%-40s %14.1f %14.1f\n", c.name, hot, cold);
    std::fflush(stdout);
  }
  std::printf("names read at the watch's last look: %zu\n", watch.NamesRead());
  ::closedir(proc);
  ::close(stat_fd);
  return 0;
}
