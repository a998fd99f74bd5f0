// The process list and the processors' counters from /proc.
#include <dirent.h>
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

// What the kernel calls the process (comm: the file name it executed, cut
// to 15 bytes); empty when the process is gone or hidden.
std::string kernelName(const std::string& pid_dir) {
  auto comm = ReadFile(pid_dir + "/comm");
  if (!comm) return {};
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return std::move(*comm);
}

// The file name of the process's first argument (a Windows path's under
// Wine too); empty when it has none.
std::string firstArgName(const std::string& pid_dir) {
  auto cmdline = ReadFile(pid_dir + "/cmdline");
  if (!cmdline || cmdline->empty()) return {};
  std::string_view argv0(cmdline->c_str());  // up to its NUL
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
    const std::string dir = std::string("/proc/") + e->d_name;
    const std::string comm = kernelName(dir);
    if (comm.empty()) continue;
    std::optional<std::string> arg;
    for (const auto& n : names) {
      if (std::find(found.begin(), found.end(), n) != found.end()) continue;
      bool match = n == comm;
      if (!match && n.size() > kCommBytes && comm.size() == kCommBytes &&
          n.compare(0, kCommBytes, comm) == 0) {
        if (!arg) arg = firstArgName(dir);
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
  auto text = ReadFile("/proc/stat");
  if (!text) return Fail(std::move(text.error()));
  std::istringstream in(text->substr(0, text->find('\n')));
  std::string label;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                     steal = 0;
  in >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  if (!in || label != "cpu") return Fail(Error("read /proc/stat: no cpu line"));
  const double tick = 1.0 / static_cast<double>(std::max(1L, ::sysconf(_SC_CLK_TCK)));
  const double busy = static_cast<double>(user + nice + system + irq + softirq + steal) * tick;
  return CpuTimes{busy, busy + static_cast<double>(idle + iowait) * tick};
}

}  // namespace talvoro::platform
