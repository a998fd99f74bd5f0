// Process execution on POSIX systems: posix_spawn, a pipe per collected
// stream, and poll on those pipes and on a pidfd for the exit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stop_token>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal/platform/platform.h"
#include "internal/platform/process.h"
#include "internal/platform/process_run.h"

extern char** environ;

namespace talvoro::platform {
namespace {

using Clock = Deadline::clock;
using std::chrono::milliseconds;

// Once the group has been killed at the deadline, how long to keep reading
// output that something outside the group still holds open.
constexpr milliseconds kDrainAfterKill{5000};
// Poll interval for the exit where pidfds are not available (Linux < 5.3).
constexpr milliseconds kExitPollInterval{20};

std::string Reason(int err) { return std::strerror(err); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Status MakePipe(Pipe& p) {
  int fds[2];
  // O_CLOEXEC: a program that another thread starts at the same moment must
  // not inherit our ends, or the end of file would never come.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + Reason(errno));
  p.read.Reset(fds[0]);
  p.write.Reset(fds[1]);
  // A process started with its standard descriptors closed gets them back
  // from pipe2; the child's set-up, which puts 0, 1 and 2 in place, would
  // then overwrite a pipe end before it is used.
  for (Fd* end : {&p.read, &p.write}) {
    if (end->get() > 2) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Fail("pipe: " + Reason(errno));
    end->Reset(moved);
  }
  return {};
}

// The spawn attributes and file actions, destroyed on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = ::posix_spawnattr_init(&attr_) == 0;
    if (ok_ && ::posix_spawn_file_actions_init(&actions_) != 0) {
      ::posix_spawnattr_destroy(&attr_);
      ok_ = false;
    }
  }
  ~SpawnSetup() {
    if (!ok_) return;
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return ok_; }
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  bool ok_ = false;
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// A started child. Whatever happens to the caller, the child is reaped: if it
// is still running when this goes, its group is killed first.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!exited_) KillGroup();
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid() const { return pid_; }
  bool exited() const { return exited_; }
  const siginfo_t& info() const { return info_; }

  // The child stays a zombie until the destructor reaps it, so its pid, and
  // with it the id of its process group, cannot be reused meanwhile and
  // KillGroup can never reach a stranger.
  void KillGroup() { ::kill(-pid_, SIGKILL); }

  // Notes the exit if it has happened, without reaping.
  void Check() {
    if (exited_) return;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      info_ = info;
      exited_ = true;
    }
  }

 private:
  pid_t pid_;
  bool exited_ = false;
  siginfo_t info_{};
};

int OpenPidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Milliseconds until t for poll, rounded up so that a wake-up never comes
// before t; -1 for a time that never comes.
int PollTimeout(Clock::time_point t) {
  if (t == Clock::time_point::max()) return -1;
  const auto now = Clock::now();
  if (t <= now) return 0;
  const auto left = std::chrono::ceil<milliseconds>(t - now).count();
  return static_cast<int>(std::min<int64_t>(left, 60 * 60 * 1000));
}

// Reads what one wake-up of poll announced; closes fd at end of file or on an
// error. One read only: the pipe is blocking, and poll promised no more.
// Beyond kMaxCapturedBytes the bytes are only counted in dropped.
void ReadSome(Fd& fd, std::string& out, size_t& dropped) {
  char buf[16384];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    const size_t got = static_cast<size_t>(n);
    const size_t keep = std::min(got, kMaxCapturedBytes - out.size());
    out.append(buf, keep);
    dropped += got - keep;
  } else {
    fd.Close();
  }
}

}  // namespace

const char* const detail::kSearchPathName = "$PATH";

ProcessResult detail::RunFound(const std::string& path, const Command& cmd,
                               Deadline deadline, std::stop_token stop) {
  ProcessResult result;

  Pipe err, out;
  if (auto st = MakePipe(err); !st) {
    result.status = st;
    return result;
  }
  if (cmd.capture_stdout) {
    if (auto st = MakePipe(out); !st) {
      result.status = st;
      return result;
    }
  }

  SpawnSetup setup;
  if (!setup.ok()) {
    result.status = Fail("posix_spawn set-up failed");
    return result;
  }
  // The child starts clean of what this process changed: no blocked signals,
  // every disposition at its default, and a process group of its own so that
  // the deadline can end it together with everything it started.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(setup.attr(), &none);
  posix_spawnattr_setsigdefault(setup.attr(), &all);
  posix_spawnattr_setpgroup(setup.attr(), 0);
  posix_spawnattr_setflags(setup.attr(),
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  if (cmd.capture_stdout) {
    posix_spawn_file_actions_adddup2(setup.actions(), out.write.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(setup.actions(), 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(setup.actions(), err.write.get(), 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors that other code opened without O_CLOEXEC (sockets of the
  // control channel, say) must not stay open in a long-lived child.
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
#endif

  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(),
                               environ);
  if (rc != 0) {
    result.status = Fail("fork/exec " + path + ": " + Reason(rc));
    return result;
  }
  Child child(pid);
  err.write.Close();
  out.write.Close();

  Fd pidfd(OpenPidfd(pid));
  // A stop wakes the poll below through a pipe of its own.
  Pipe stop_pipe;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop.stop_possible() && MakePipe(stop_pipe)) {
    const int fd = stop_pipe.write.get();
    on_stop.emplace(stop, std::function<void()>([fd] {
                      const char byte = 0;
                      (void)!::write(fd, &byte, 1);
                    }));
  }
  bool killed = false;  // the group was killed at the deadline or the stop
  Clock::time_point drain_until = Clock::time_point::max();
  for (;;) {
    child.Check();
    if (child.exited() && !err.read.open() && !out.read.open()) break;

    const auto now = Clock::now();
    if (!killed && (now >= deadline || stop.stop_requested())) {
      // Also when the child has exited already but something it started
      // still holds its output open: the group goes either way.
      child.KillGroup();
      killed = true;
      result.killed_at_deadline = !child.exited();
      drain_until = now + kDrainAfterKill;
    }
    if (killed && child.exited() && now >= drain_until) break;

    pollfd fds[4];  // standard error, standard output, the pidfd, the stop's pipe
    nfds_t n = 0;
    auto add = [&](int fd) { fds[n++] = pollfd{fd, POLLIN, 0}; };
    if (err.read.open()) add(err.read.get());
    if (out.read.open()) add(out.read.get());
    const bool watch_pidfd = !child.exited() && pidfd.open();
    if (watch_pidfd) add(pidfd.get());
    if (!killed && stop_pipe.read.open()) add(stop_pipe.read.get());

    int timeout;
    if (!killed) {
      timeout = PollTimeout(deadline);
    } else if (child.exited()) {
      timeout = PollTimeout(drain_until);
    } else {
      timeout = -1;  // SIGKILL is on its way; the pidfd tells when it landed
    }
    if (!child.exited() && !pidfd.open()) {
      const int step = static_cast<int>(kExitPollInterval.count());
      timeout = timeout < 0 ? step : std::min(timeout, step);
    }
    const int ready = ::poll(fds, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Nothing sensible is left to wait on; the Child guard reaps.
      result.status = Fail("poll: " + Reason(errno));
      return result;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (err.read.open() && fds[i].fd == err.read.get()) {
        ReadSome(err.read, result.stderr_output, result.stderr_dropped);
      } else if (out.read.open() && fds[i].fd == out.read.get()) {
        ReadSome(out.read, result.stdout_output, result.stdout_dropped);
      }
    }
  }

  const siginfo_t& info = child.info();
  result.signaled = info.si_code != CLD_EXITED;
  if (info.si_code == CLD_EXITED) {
    if (info.si_status != 0) {
      result.status = Fail(ExitStatusText(static_cast<uint32_t>(info.si_status)));
    }
  } else if (result.killed_at_deadline) {
    // Ended by our kill: reported as the exit code a forced termination
    // gives on systems without signals.
    result.status = Fail(ExitStatusText(1));
  } else {
    result.status = Fail(std::string("signal: ") + strsignal(info.si_status));
  }
  return result;
}

}  // namespace talvoro::platform
