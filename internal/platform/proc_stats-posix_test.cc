// The Linux side's own figures: the start time also where /proc shows
// processes only, and which figures the exposition has there.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/platform/proc_stats.h"

namespace talvoro::platform {
namespace {

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Descriptors are always counted; the limit is the soft limit; there is no
// thread figure, so the exposition is the one it always was.
TEST(ProcessFiguresPosixTest, DescriptorsCountedLimitAndNoThreadFigure) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const ProcessFigures p = ReadProcessFigures();
  EXPECT_TRUE(p.open_descriptors);
  if (lim.rlim_cur == RLIM_INFINITY) {
    EXPECT_FALSE(p.max_descriptors);
  } else {
    ASSERT_TRUE(p.max_descriptors);
    EXPECT_EQ(*p.max_descriptors, static_cast<int64_t>(lim.rlim_cur));
  }
  EXPECT_FALSE(p.threads);
}

// What a child process reads as its own start time, in a /proc mounted as
// given: "ok <seconds>", or "skip <why>" where the mount cannot be made.
std::string StartTimeSeenByAChild(bool proc_subset_pid) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "fail pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "fail fork";
  if (pid == 0) {
    ::close(pipe_fds[0]);
    char out[128];
    const auto report = [&](const char* line) {
      (void)!::write(pipe_fds[1], line, std::strlen(line));
      ::_exit(0);
    };
    if (proc_subset_pid) {
      // A mount namespace of its own, so that the test's /proc stays.
      if (::unshare(CLONE_NEWNS) != 0) report("skip no mount namespace (needs root)");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        report("skip cannot make the mounts private");
      }
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "subset=pid") != 0) {
        report("skip cannot mount proc with subset=pid (kernel before 5.8?)");
      }
      if (::access("/proc/stat", F_OK) == 0) report("skip subset=pid left /proc/stat visible");
    }
    std::snprintf(out, sizeof out, "ok %.3f", ReadProcessFigures().start_time_seconds.value_or(-1));
    report(out);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buf[128];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

// process_start_time_seconds is the moment the process started, also where
// /proc shows processes only (the service's ProcSubset=pid hides /proc/stat
// and its boot time): read in a process started just now, it lies between
// the test's clock readings around the start, give or take the clock tick
// of /proc/<pid>/stat and the rounding of the boot time.
TEST(ProcessStatsTest, StartTimeAlsoWithProcSubsetPid) {
  struct Case {
    const char* name;
    bool proc_subset_pid;
  };
  for (const Case c : {Case{"/proc as it is", false}, Case{"/proc mounted subset=pid", true}}) {
    SCOPED_TRACE(c.name);
    const double before = WallSeconds();
    const std::string got = StartTimeSeenByAChild(c.proc_subset_pid);
    const double after = WallSeconds();
    if (got.rfind("skip ", 0) == 0) GTEST_SKIP() << got.substr(5);
    ASSERT_EQ(got.rfind("ok ", 0), 0u) << got;
    const double started = std::stod(got.substr(3));
    EXPECT_GE(started, before - 1.0);
    EXPECT_LE(started, after + 1.0);
  }
}

}  // namespace
}  // namespace talvoro::platform
