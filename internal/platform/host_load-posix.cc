// The process list and the processors' counters from /proc.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/host_load.h"
#include "internal/platform/platform.h"

namespace talvoro::platform {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool allDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// At most the first size bytes of the file at path relative to dir, by one
// read (the files of /proc read here are small or only their head is
// wanted); empty when it cannot be read.
std::string readHead(int dir, const char* path, std::size_t size) {
  const int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string buf(size, '\0');
  ssize_t n = 0;
  do {
    n = ::read(fd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

// What the kernel calls the process (comm: the file name it executed, cut
// to 15 bytes); empty when the process is gone or hidden.
std::string kernelName(int proc, const char* pid) {
  std::string comm = readHead(proc, (std::string(pid) + "/comm").c_str(), 32);
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// The file name of the process's first argument (a Windows path's under
// Wine too); empty when it has none.
std::string firstArgName(int proc, const char* pid) {
  const std::string cmdline = readHead(proc, (std::string(pid) + "/cmdline").c_str(), 4096);
  if (cmdline.empty()) return {};
  std::string_view argv0(cmdline.c_str());  // up to its NUL
  const auto slash = argv0.find_last_of("/\\");
  if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
  return std::string(argv0);
}

constexpr std::size_t kCommBytes = 15;

}  // namespace

// One process as the last look left it. The listing of /proc gives each
// process's directory's inode number for free (d_ino): the kernel numbers a
// process's directory when it makes it, from a counter it does not reuse
// until it wraps at 2^32, and makes a new one for a new process, so another
// process under a pid seen before shows another number and has its name
// read again. The same process can show a new number too (its directory
// dropped from the kernel's cache and made again): that only reads its
// name once more. What the kept names miss: a process that exec's into
// another program after its first kYoungLooks looks (or at all, when the
// first look found it running) keeps its old name until the next refresh; a pid reused with the very inode number of the
// process before it (only after the counter wrapped) keeps the old name
// until then too.
struct ProgramWatch::State {
  struct Process {
    pid_t pid = 0;
    ino_t ino = 0;
    unsigned looks = 0;  // at which it was seen, so far (or the young's count)
    uint8_t size = 0;
    char comm[kCommBytes + 1] = {};
    std::string_view name() const { return {comm, size}; }
  };
  std::unique_ptr<DIR, DirCloser> proc;
  // By pid, ascending (the order of /proc's listing, sorted anyway); the
  // second one is the next look's, kept for its capacity.
  std::vector<Process> known;
  std::vector<Process> next;
  unsigned long long look = 0;
  std::size_t names_read = 0;
};

ProgramWatch::ProgramWatch() : state_(std::make_unique<State>()) {}
ProgramWatch::~ProgramWatch() = default;

std::size_t ProgramWatch::NamesRead() const { return state_->names_read; }

Result<std::vector<std::string>> ProgramWatch::Running(const std::vector<std::string>& names) {
  std::vector<std::string> found;
  if (names.empty()) return found;
  State& s = *state_;
  if (!s.proc) {
    s.proc.reset(::opendir("/proc"));
    if (!s.proc) return Fail(Error(std::string("open /proc: ") + std::strerror(errno)));
  } else {
    ::rewinddir(s.proc.get());
  }
  const int dir = ::dirfd(s.proc.get());
  const pid_t self = ::getpid();
  const bool refresh = ++s.look % kRefreshLooks == 0;
  s.names_read = 0;
  s.next.clear();
  errno = 0;
  while (const dirent* e = ::readdir(s.proc.get())) {
    if (!allDigits(e->d_name)) continue;
    const auto pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    if (pid == self) continue;
    State::Process p;
    const auto old = std::lower_bound(
        s.known.begin(), s.known.end(), pid,
        [](const State::Process& k, pid_t want) { return k.pid < want; });
    if (old != s.known.end() && old->pid == pid && old->ino == e->d_ino) p = *old;
    if (p.looks < kYoungLooks || refresh) {
      const std::string comm = kernelName(dir, e->d_name);
      ++s.names_read;
      if (comm.empty()) {  // gone, or hidden from us
        errno = 0;
        continue;
      }
      p.pid = pid;
      p.ino = e->d_ino;
      p.size = static_cast<uint8_t>(std::min(comm.size(), kCommBytes));
      std::memcpy(p.comm, comm.data(), p.size);
    }
    // What the first look lists ran before the watch began, for an unknown
    // while: counted as past its young looks. The young are the processes
    // that started since.
    p.looks = s.look == 1 ? std::max(p.looks + 1, kYoungLooks) : p.looks + 1;
    s.next.push_back(p);
    errno = 0;
  }
  if (errno != 0) {
    const int err = errno;
    s.proc.reset();  // opened again at the next look
    return Fail(Error(std::string("list /proc: ") + std::strerror(err)));
  }
  if (!std::is_sorted(s.next.begin(), s.next.end(),
                      [](const State::Process& a, const State::Process& b) { return a.pid < b.pid; })) {
    std::sort(s.next.begin(), s.next.end(),
              [](const State::Process& a, const State::Process& b) { return a.pid < b.pid; });
  }
  s.known.swap(s.next);

  // The first argument is read only for a name longer than comm holds,
  // whose first 15 bytes matched; in the order the owner gave.
  for (const auto& n : names) {
    if (std::find(found.begin(), found.end(), n) != found.end()) continue;
    for (const State::Process& p : s.known) {
      const std::string_view comm = p.name();
      bool match = comm == n;
      if (!match && n.size() > kCommBytes && comm.size() == kCommBytes &&
          n.compare(0, kCommBytes, comm) == 0) {
        match = firstArgName(dir, std::to_string(p.pid).c_str()) == n;
      }
      if (match) {
        found.push_back(n);
        break;
      }
    }
  }
  return found;
}

Result<std::vector<std::string>> ProgramsRunning(const std::vector<std::string>& names) {
  return ProgramWatch().Running(names);
}

struct CpuCounters::State {
  int fd = -1;
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

CpuCounters::CpuCounters() : state_(std::make_unique<State>()) {}
CpuCounters::~CpuCounters() = default;

Result<CpuTimes> CpuCounters::Read() {
  State& s = *state_;
  if (s.fd < 0) {
    s.fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (s.fd < 0) return Fail(Error(std::string("open /proc/stat: ") + std::strerror(errno)));
  }
  // The first line only: the kernel formats the whole file (a line per
  // processor, the interrupt counts) at each read from its start whatever
  // is asked, so a shorter read saves only the copy; the first line is at
  // most 11 numbers of 20 digits.
  char buf[512];
  ssize_t n = 0;
  do {
    n = ::pread(s.fd, buf, sizeof buf - 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    const int err = n < 0 ? errno : 0;
    ::close(s.fd);
    s.fd = -1;
    return Fail(Error(std::string("read /proc/stat: ") +
                      (err != 0 ? std::strerror(err) : "empty")));
  }
  buf[n] = '\0';
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                     steal = 0;
  // "cpu" and two spaces, then the counters in clock ticks.
  if (std::sscanf(buf, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system,
                  &idle, &iowait, &irq, &softirq, &steal) != 8) {
    return Fail(Error("read /proc/stat: no cpu line"));
  }
  const double tick = 1.0 / static_cast<double>(std::max(1L, ::sysconf(_SC_CLK_TCK)));
  const double busy = static_cast<double>(user + nice + system + irq + softirq + steal) * tick;
  return CpuTimes{busy, busy + static_cast<double>(idle + iowait) * tick};
}

Result<CpuTimes> SystemCpuTimes() { return CpuCounters().Read(); }

double ProcessCpuSeconds() {
  double seconds = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    if (::getrusage(who, &u) != 0) continue;
    seconds += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return seconds;
}

}  // namespace talvoro::platform
