// The process list and the processors' counters from /proc.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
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

Result<std::vector<std::string>> ProgramsRunning(const std::vector<std::string>& names) {
  std::vector<std::string> found;
  if (names.empty()) return found;
  const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return Fail(Error(std::string("open /proc: ") + std::strerror(errno)));
  const std::string self = std::to_string(::getpid());
  // One small read per process (comm); the first argument is read only
  // for a name longer than comm holds, whose first 15 bytes matched.
  while (const dirent* e = ::readdir(proc.get())) {
    if (!allDigits(e->d_name) || self == e->d_name) continue;
    const std::string comm = kernelName(::dirfd(proc.get()), e->d_name);
    if (comm.empty()) continue;
    std::optional<std::string> arg;
    for (const auto& n : names) {
      if (std::find(found.begin(), found.end(), n) != found.end()) continue;
      bool match = n == comm;
      if (!match && n.size() > kCommBytes && comm.size() == kCommBytes &&
          n.compare(0, kCommBytes, comm) == 0) {
        if (!arg) arg = firstArgName(::dirfd(proc.get()), e->d_name);
        match = *arg == n;
      }
      if (match) found.push_back(n);
    }
    if (found.size() == names.size()) break;
  }
  // In the order the owner gave.
  std::vector<std::string> ordered;
  for (const auto& n : names) {
    if (std::find(found.begin(), found.end(), n) != found.end() &&
        std::find(ordered.begin(), ordered.end(), n) == ordered.end()) {
      ordered.push_back(n);
    }
  }
  return ordered;
}

Result<CpuTimes> SystemCpuTimes() {
  // The first line only: the rest of /proc/stat (a line per processor, the
  // interrupt counts) is many times longer.
  const std::string head = readHead(AT_FDCWD, "/proc/stat", 512);
  std::istringstream in(head.substr(0, head.find('\n')));
  std::string label;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                     steal = 0;
  in >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  if (!in || label != "cpu") return Fail(Error("read /proc/stat: no cpu line"));
  const double tick = 1.0 / static_cast<double>(std::max(1L, ::sysconf(_SC_CLK_TCK)));
  const double busy = static_cast<double>(user + nice + system + irq + softirq + steal) * tick;
  return CpuTimes{busy, busy + static_cast<double>(idle + iowait) * tick};
}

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
